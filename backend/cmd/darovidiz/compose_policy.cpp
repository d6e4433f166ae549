// The runtime policy: the budget ledger, the policy intent store and the controller.
#include "cmd/darovidiz/composition.h"

namespace darovidiz::cmd {

Status OpenRuntimePolicy(ComposeRun& run, Composition* c) {
  DZ_TRY(run.Step("budget"));
  run.rsi = DZ_TRY(rp::EnsureState(c->paths));
  const rp::StatePaths& rsi = run.rsi;
  c->ledger = DZ_TRY(rp::budget::Ledger::New(fs::Join(rsi.dir, "budget.db")));
  c->Opened("budget_ledger", [c = c] { return c->ledger->Close(); });
  DZ_TRY(run.Step("intents"));
  c->intents = DZ_TRY(rp::PolicyIntentStore::New(fs::Join(rsi.dir, "policy-intents.db")));
  c->Opened("policy_intents", [c = c] { return c->intents->Close(); });
  DZ_TRY(run.Step("controller"));
  c->issuer = std::make_unique<rp::GuardIssuer>(*c->authority);
  // No capability resolver: budgets are shown, not enforced against provider capabilities.
  c->controller =
      DZ_TRY(rp::controller::NewController(*c->authority, nullptr, c->ledger.get(), c->core.get(),
                                           c->issuer.get(), c->intents.get(), nullptr, {}));
  return {};
}

}  // namespace darovidiz::cmd

// Test support for the store boundary: a transaction that hands every call to another one, for
// tests that watch or change a few of them, and a repository whose transactions are wrapped so.
//
//   class CountingTx final : public store::ForwardingTx {
//     using ForwardingTx::ForwardingTx;
//     errors::Result<int64_t> Exec(std::string_view sql, std::span<const sql::Param> a) override {
//       ++execs;
//       return ForwardingTx::Exec(sql, a);
//     }
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "store/store.h"

namespace darovidiz::store {

class ForwardingTx : public Tx {
 public:
  explicit ForwardingTx(Tx& inner) : inner_(inner) {}

  Status CASVersion(VersionTarget target, std::string_view workspace_id, std::string_view id,
                    int64_t expected, int64_t next, Instant at) override {
    return inner_.CASVersion(target, workspace_id, id, expected, next, at);
  }
  store::Dialect Dialect() const override { return inner_.Dialect(); }
  Result<int64_t> Exec(std::string_view sql, std::span<const sql::Param> args) override {
    return inner_.Exec(sql, args);
  }
  Result<sql::Rows> Query(std::string_view sql, std::span<const sql::Param> args) override {
    return inner_.Query(sql, args);
  }
  sql::Row QueryRow(std::string_view sql, std::span<const sql::Param> args) override {
    return inner_.QueryRow(sql, args);
  }
  Result<std::optional<IdempotencyRecord>> FindReceipt(std::string_view workspace_id,
                                                       std::string_view key) override {
    return inner_.FindReceipt(workspace_id, key);
  }

 private:
  Tx& inner_;
};

// A repository that hands every call to another one and runs each transaction body on the
// transaction that wrap makes of the real one.
//
//   WrappingRepository counted(store, [&](Tx& tx) { return std::make_unique<CountingTx>(tx); });
class WrappingRepository : public Repository {
 public:
  using Wrap = std::function<std::unique_ptr<Tx>(Tx&)>;
  WrappingRepository(Repository* inner, Wrap wrap) : inner_(inner), wrap_(std::move(wrap)) {}

  Status Close() override { return {}; }
  Result<CommandResult> Command(const sync::Context& ctx, const Admission& admission,
                                const CommandCallbacks& callbacks) override {
    CommandCallbacks wrapped;
    wrapped.replay = [&](Tx& tx, const IdempotencyRecord& r) {
      std::unique_ptr<Tx> outer = wrap_(tx);
      return callbacks.replay(*outer, r);
    };
    wrapped.execute = [&](Tx& tx) {
      std::unique_ptr<Tx> outer = wrap_(tx);
      return callbacks.execute(*outer);
    };
    return inner_->Command(ctx, admission, wrapped);
  }
  store::Dialect Dialect() const override { return inner_->Dialect(); }
  Status Ping(const sync::Context& ctx) override { return inner_->Ping(ctx); }
  Status Read(const sync::Context& ctx, const std::function<Status(Tx&)>& fn) override {
    return inner_->Read(ctx, [&](Tx& tx) {
      std::unique_ptr<Tx> outer = wrap_(tx);
      return fn(*outer);
    });
  }

 private:
  Repository* inner_;
  Wrap wrap_;
};

}  // namespace darovidiz::store

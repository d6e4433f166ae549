// The bridge clients that answer "unavailable" until their bridges carry their operations.
#include "mcpbridge/clients.h"

#include "internal/canonical/canonical.h"
#include "mcpserver/bridge_input.h"

namespace darovidiz::mcpbridge {

namespace {

template <class T>
errors::Result<std::shared_ptr<T>> Build(std::string_view base_url, std::string_view capability,
                                         T* (*make)(ClientFrame)) {
  auto frame = ClientFrame::Parse(base_url, capability);
  if (!frame) return errors::Fail(frame.error());
  return std::shared_ptr<T>(make(std::move(*frame)));
}

}  // namespace

errors::Result<std::shared_ptr<BrowserClient>> BrowserClient::New(std::string_view base_url,
                                                                  std::string_view capability) {
  return Build<BrowserClient>(base_url, capability,
                              [](ClientFrame f) { return new BrowserClient(std::move(f)); });
}
errors::Result<canonical::Value> BrowserClient::OpenBrowser(const CallContext& ctx, const Scope&,
                                                            const canonical::Object& args) {
  auto checked = mcpserver::BrowserRequest(args);
  if (!checked) return errors::Fail(checked.error());
  auto body = canonical::Encode(canonical::Value(args));
  if (!body) return errors::Fail(body.error());
  auto res = frame_.Send(ctx, "POST", "/open", std::move(*body), kBrowserOpenReplyBound);
  if (!res) return errors::Fail(res.error());
  if (res->status != 200) return errors::Fail(kErrBrowserUnavailable);
  if (res->body_too_large) return errors::Fail(kErrInvalidBrowserResponse);
  return canonical::Decode(res->body);
}
errors::Result<std::string> BrowserClient::BeginMemory(const CallContext&, std::string_view,
                                                       const mcpserver::MemoryOrigin&) {
  return errors::Fail(kErrBrowserUnavailable);
}
errors::Status BrowserClient::CompleteMemory(const CallContext&, std::string_view,
                                             const publicactivity::Memory&) {
  return errors::Fail(kErrBrowserUnavailable);
}

errors::Result<std::shared_ptr<ComputerClient>> ComputerClient::New(std::string_view base_url,
                                                                    std::string_view capability) {
  return Build<ComputerClient>(base_url, capability,
                               [](ClientFrame f) { return new ComputerClient(std::move(f)); });
}
errors::Result<canonical::Value> ComputerClient::ExecuteComputer(const CallContext&, const Scope&,
                                                                 const canonical::Object&) {
  return errors::Fail(kErrComputerUnavailable);
}

errors::Result<std::shared_ptr<QuestionClient>> QuestionClient::New(std::string_view base_url,
                                                                    std::string_view capability) {
  return Build<QuestionClient>(base_url, capability,
                               [](ClientFrame f) { return new QuestionClient(std::move(f)); });
}
errors::Result<canonical::Value> QuestionClient::AskUser(const CallContext&, const Scope&,
                                                         const canonical::Object&) {
  return errors::Fail(kErrQuestionUnavailable);
}

errors::Result<std::shared_ptr<MCPConfigClient>> MCPConfigClient::New(std::string_view base_url,
                                                                      std::string_view capability) {
  return Build<MCPConfigClient>(base_url, capability,
                                [](ClientFrame f) { return new MCPConfigClient(std::move(f)); });
}
errors::Result<canonical::Value> MCPConfigClient::ConfigureMCP(const CallContext&, const Scope&,
                                                               const canonical::Object&) {
  return errors::Fail(kErrMCPConfigUnavailable);
}
errors::Result<canonical::Value> MCPConfigClient::ListMCPServers(const CallContext&, const Scope&,
                                                                 const canonical::Object&) {
  return errors::Fail(kErrMCPConfigUnavailable);
}

}  // namespace darovidiz::mcpbridge

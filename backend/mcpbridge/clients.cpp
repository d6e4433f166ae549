// The bridge clients that answer "unavailable" until their bridges carry their operations.
#include "mcpbridge/clients.h"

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
errors::Result<canonical::Value> BrowserClient::OpenBrowser(const CallContext&, const Scope&,
                                                            const canonical::Object&) {
  return errors::Fail(kErrBrowserUnavailable);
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

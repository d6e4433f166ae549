#include "sessionhost/fault.h"

#include <memory>

namespace darovidiz::sessionhost {

errors::Error MakeFault(std::string code, int status, std::string detail) {
  std::string text = code + ": " + detail;
  return errors::Error::WithDetail(
      std::move(text), std::make_shared<Fault>(std::move(code), status, std::move(detail)));
}

const Fault* AsFault(const errors::Error& err) { return errors::As<Fault>(err); }

}  // namespace darovidiz::sessionhost

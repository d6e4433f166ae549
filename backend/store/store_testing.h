// Test support for the store boundary: a transaction that hands every call to another one, for
// tests that watch or change a few of them.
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

}  // namespace darovidiz::store

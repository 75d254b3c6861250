/*
 * open_session opens a session on the wrapped firewall and returns it inside a FaultySession,
 * which forwards every call except a filter or sublayer delete that matches the Fault. A faulted
 * delete returns the code without reaching the inner session, so the real transaction stays open
 * with its earlier deletes pending until the caller ends it. The sessions read the Fault held in
 * the FaultyFirewall, which must therefore outlive them.
 */
#pragma once
// A firewall that fails one chosen call with a chosen code and passes everything else to the real
// one: how a test makes one transaction of the removal fail while the others run for real.
#include <memory>
#include <optional>

#include "platform/firewall.h"

namespace vuvo::recovery::testing {

// Both deletes can be faulted at once and then answer with the same code; a default Fault faults
// nothing.
struct Fault {
  std::optional<platform::Guid> filter_delete;  // this key's delete fails
  bool sublayer_delete = false;                 // the sublayer's delete fails
  platform::WinCode code = platform::fwcode::kGenFailure;
};

class FaultySession final : public platform::FirewallSession {
 public:
  FaultySession(std::unique_ptr<platform::FirewallSession> inner, const Fault& fault)
      : inner_(std::move(inner)), fault_(fault) {}
  platform::WinCode begin_transaction() override { return inner_->begin_transaction(); }
  platform::WinCode commit_transaction() override { return inner_->commit_transaction(); }
  platform::WinCode abort_transaction() override { return inner_->abort_transaction(); }
  platform::WinCode add_provider(const platform::Provider& p) override { return inner_->add_provider(p); }
  platform::WinCode add_sublayer(const platform::Sublayer& s) override { return inner_->add_sublayer(s); }
  platform::WinCode delete_provider(const platform::Guid& k) override { return inner_->delete_provider(k); }
  platform::WinCode delete_sublayer(const platform::Guid& k) override {
    // The key is not compared: with the flag set, deleting any sublayer fails, not just ours.
    return fault_.sublayer_delete ? fault_.code : inner_->delete_sublayer(k);
  }
  platform::WinCode add_filter(const platform::Filter& f) override { return inner_->add_filter(f); }
  platform::WinCode delete_filter(const platform::Guid& k) override {
    // An empty optional equals no key, so without a chosen filter the delete goes through.
    return fault_.filter_delete == k ? fault_.code : inner_->delete_filter(k);
  }
  platform::FwResult<platform::Filter> get_filter(const platform::Guid& k) override { return inner_->get_filter(k); }
  platform::FwResult<std::vector<platform::Filter>> list_filters() override { return inner_->list_filters(); }

 private:
  std::unique_ptr<platform::FirewallSession> inner_;
  const Fault& fault_;
};

class FaultyFirewall final : public platform::Firewall {
 public:
  FaultyFirewall(platform::Firewall& inner, Fault fault) : inner_(inner), fault_(fault) {}
  platform::FwResult<std::unique_ptr<platform::FirewallSession>> open_session() override {
    auto session = inner_.open_session();
    if (!session) return std::unexpected(session.error());
    return std::unique_ptr<platform::FirewallSession>(std::make_unique<FaultySession>(std::move(*session), fault_));
  }
  platform::FwResult<platform::AppId> get_app_id(const std::filesystem::path& program) override {
    return inner_.get_app_id(program);
  }

 private:
  // Not owned: the test keeps the real firewall and reads its store directly to see what a faulted
  // run left.
  platform::Firewall& inner_;
  Fault fault_;
};

}  // namespace vuvo::recovery::testing

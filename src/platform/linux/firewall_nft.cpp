// The nftables side of the firewall: batches go through libnftables in the calling thread's network
// namespace, never through the nft program, so one commit is one kernel transaction.
#include <nftables/libnftables.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "platform/firewall.h"
#include "platform/linux/firewall_state.h"
#include "support/json.h"

namespace vuvo::platform {

namespace {

struct ContextDeleter {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, ContextDeleter>;

Context make_context(bool json_output) {
  Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return ctx;
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (json_output) nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON);
  return ctx;
}

}  // namespace

WinCode NftablesSink::apply(const std::string& batch) {
  Context ctx = make_context(false);
  if (!ctx) return fwcode::kGenFailure;
  if (nft_run_cmd_from_buffer(ctx.get(), batch.c_str()) != 0) {
    const char* err = nft_ctx_get_error_buffer(ctx.get());
    last_error_ = err ? err : "nft batch refused";
    return fwcode::kGenFailure;
  }
  last_error_.clear();
  return fwcode::kSuccess;
}

FwResult<std::optional<std::uint64_t>> NftablesSink::live_generation() {
  auto table = live_table();
  if (!table) return std::unexpected(table.error());
  if (!*table) return std::optional<std::uint64_t>{};
  return fwstate::generation_of(**table);
}

FwResult<std::optional<TableShape>> NftablesSink::live_table() {
  Context ctx = make_context(true);
  if (!ctx) return std::unexpected(fwcode::kGenFailure);
  // Listing every table's name first (not just ours) keeps "no such table" from looking like a failure.
  if (nft_run_cmd_from_buffer(ctx.get(), "list tables inet") != 0) return std::unexpected(fwcode::kGenFailure);
  auto tables = json::parse(nft_ctx_get_output_buffer(ctx.get()));
  if (!tables) return std::unexpected(fwcode::kGenFailure);
  bool present = false;
  if (tables->contains("nftables"))
    for (const auto& item : (*tables)["nftables"])
      if (item.contains("table") && item["table"].value("name", json::SecureString()) == "vuvo") present = true;
  if (!present) return std::optional<TableShape>{};

  ctx = make_context(true);
  if (!ctx || nft_run_cmd_from_buffer(ctx.get(), "list table inet vuvo") != 0)
    return std::unexpected(fwcode::kGenFailure);
  auto listing = json::parse(nft_ctx_get_output_buffer(ctx.get()));
  if (!listing || !listing->contains("nftables")) return std::unexpected(fwcode::kGenFailure);
  TableShape shape;
  auto text = [](const json::Value& object, const char* key) {
    return std::string(object.value(key, json::SecureString()));
  };
  for (const auto& item : (*listing)["nftables"]) {
    if (!item.contains("chain")) continue;
    const auto& chain = item["chain"];
    TableChain entry{text(chain, "name"), text(chain, "hook"), 0, text(chain, "policy"), {}};
    if (chain.contains("prio")) {
      const auto& prio = chain["prio"];
      // A priority we never render (a name, a value out of range) must not compare equal to ours.
      entry.priority = prio.is_number_integer() && prio.get<std::int64_t>() >= -1000000 &&
                               prio.get<std::int64_t>() <= 1000000
                           ? static_cast<int>(prio.get<std::int64_t>())
                           : std::numeric_limits<int>::min();
    }
    shape.chains.push_back(std::move(entry));
  }
  for (const auto& item : (*listing)["nftables"]) {
    if (!item.contains("rule")) continue;
    const auto& rule = item["rule"];
    const std::string chain = text(rule, "chain");
    auto owner = std::find_if(shape.chains.begin(), shape.chains.end(),
                              [&](const TableChain& c) { return c.name == chain; });
    if (owner == shape.chains.end()) return std::unexpected(fwcode::kInvalidData);
    owner->rules.push_back(text(rule, "comment"));
  }
  std::sort(shape.chains.begin(), shape.chains.end(),
            [](const TableChain& a, const TableChain& b) { return a.name < b.name; });
  return std::optional<TableShape>(std::move(shape));
}

}  // namespace vuvo::platform

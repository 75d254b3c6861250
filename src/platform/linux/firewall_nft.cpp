// The nftables side of the firewall: batches go through libnftables in the calling thread's network
// namespace, never through the nft program, so one commit is one kernel transaction.
#include <nftables/libnftables.h>

#include <memory>
#include <string>

#include "platform/firewall.h"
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
  Context ctx = make_context(true);
  if (!ctx) return std::unexpected(fwcode::kGenFailure);
  // Listing every table (not just ours) keeps "no such table" from looking like a failure.
  if (nft_run_cmd_from_buffer(ctx.get(), "list tables inet") != 0) return std::unexpected(fwcode::kGenFailure);
  auto tables = json::parse(nft_ctx_get_output_buffer(ctx.get()));
  if (!tables) return std::unexpected(fwcode::kGenFailure);
  bool present = false;
  if (tables->contains("nftables"))
    for (const auto& item : (*tables)["nftables"])
      if (item.contains("table") && item["table"].value("name", json::SecureString()) == "vuvo") present = true;
  if (!present) return std::optional<std::uint64_t>{};

  ctx = make_context(true);
  if (!ctx || nft_run_cmd_from_buffer(ctx.get(), "list chains inet") != 0)
    return std::unexpected(fwcode::kGenFailure);
  auto chains = json::parse(nft_ctx_get_output_buffer(ctx.get()));
  if (!chains || !chains->contains("nftables")) return std::unexpected(fwcode::kGenFailure);
  for (const auto& item : (*chains)["nftables"]) {
    if (!item.contains("chain")) continue;
    const auto& chain = item["chain"];
    if (chain.value("table", json::SecureString()) != "vuvo") continue;
    const auto name = chain.value("name", json::SecureString());
    if (name.starts_with("gen_")) {
      try {
        return std::optional<std::uint64_t>(std::stoull(std::string(name.substr(4))));
      } catch (...) {
        return std::unexpected(fwcode::kInvalidData);
      }
    }
  }
  return std::optional<std::uint64_t>{};
}

}  // namespace vuvo::platform

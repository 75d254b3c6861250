// The trust anchor of the update check and the host it trusts it for.
//
// The root below was generated for this build with four Ed25519 keys (one per top-level role) whose
// private halves were not kept: it verifies, but nothing can be signed for it, so no update is ever
// accepted under it. The release process replaces root, digest and host together with the values of
// the real update repository (see docs/update-pipeline.md).
#include "update_manager/update_check.h"

namespace vuvo::update_manager {

const UpdateSource& built_in_update_source() {
  static const UpdateSource source{
      "https://updates.rozi-vir.example",
      R"tufroot({"signatures":[{"keyid":"67b5be13816aaa885a743dc952ea9f04b269b3a0672fc593bae5c68b84ae029c","sig":"c6bb2de5e6aa72417ed5fe6aa4812564264b73c454d9759b8c005900ceb1089460b88976e82f95240832fb50e8f385c38c5ef13808bb4b029bfcdbd8ec065801"}],"signed":{"_type":"root","spec_version":"1.0.31","version":1,"expires":"2031-12-27T00:13:23Z","keys":{"67b5be13816aaa885a743dc952ea9f04b269b3a0672fc593bae5c68b84ae029c":{"keytype":"ed25519","scheme":"ed25519","keyval":{"public":"36208a8b32019ae5efb518d66e50dc4f79aa852d3c3c21adeffa695478bff0a9"}},"612be14e65e835ed006a9fd611de697077bbbae764eb740b7c363b920f064367":{"keytype":"ed25519","scheme":"ed25519","keyval":{"public":"ab6e3fbb617eca2484a0bdc615178b688b9bb589f60dfa97c35aaab7afabed86"}},"e4abb8d4cfa2ad153e427016b8a78ab9451ed627a0f98c5759781ed293dec9b5":{"keytype":"ed25519","scheme":"ed25519","keyval":{"public":"8dca0aacddca53a1bbf3b5073a9cea63c1a146596bd6b07a70cece3a0a48d862"}},"9a4872604b139bfd9d43f8049d2dd9c384f29ca4176cb5d430cf5e9e949d80ec":{"keytype":"ed25519","scheme":"ed25519","keyval":{"public":"e795a3e13f0622d7ccd1bd58cbe71345f7e08d6b2d7b0552d33a44b7998a656a"}}},"roles":{"root":{"keyids":["67b5be13816aaa885a743dc952ea9f04b269b3a0672fc593bae5c68b84ae029c"],"threshold":1},"timestamp":{"keyids":["612be14e65e835ed006a9fd611de697077bbbae764eb740b7c363b920f064367"],"threshold":1},"snapshot":{"keyids":["e4abb8d4cfa2ad153e427016b8a78ab9451ed627a0f98c5759781ed293dec9b5"],"threshold":1},"targets":{"keyids":["9a4872604b139bfd9d43f8049d2dd9c384f29ca4176cb5d430cf5e9e949d80ec"],"threshold":1}},"consistent_snapshot":false}})tufroot",
      "17799d5e6a77c7eba07bc16dc446d7be9efb5187615583a9d950c4283b14f429",
      {},
      std::nullopt,
  };
  return source;
}

}  // namespace vuvo::update_manager

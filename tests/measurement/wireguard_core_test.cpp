// The WireGuard core without a network: primitives against published vectors, the replay window,
// and the initiator against a responder that follows the protocol paper (response, cookie reply,
// retransmission, tampering, replays).
#include <gtest/gtest.h>

#include <random>

#include "measurement/wg_responder.h"
#include "support/hex.h"

namespace vuvo::wgtest {
namespace {

// Decodes into a zeroed key. The text must be valid hex of at most 64 digits, because the copy has
// no bound of its own; a shorter text leaves zeros at the end.
Key key_of(std::string_view hex) {
  auto b = from_hex(hex);
  Key k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

// A repeatable byte source: equal seeds give equal bytes. Copies of the returned function share
// one engine, so a copy continues the sequence instead of starting it again.
RandomFill seeded(std::uint32_t seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>((*engine)());
  };
}

// A new engine is made per call, so the same seed names the same key wherever it is used.
Key random_key(std::uint32_t seed) {
  Key k{};
  seeded(seed)(k);
  return k;
}

TEST(WireGuardPrimitives, MatchPublishedVectors) {
  // RFC 7748 section 6.1.
  const Key alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared{};
  ASSERT_TRUE(x25519(alice, x25519_public(bob), shared));
  EXPECT_EQ(to_hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // RFC 7693 appendix A.
  EXPECT_EQ(to_hex(blake2s({sv("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // A low-order point gives no shared secret.
  EXPECT_FALSE(x25519(alice, Key{}, shared));
}

TEST(WireGuardPrimitives, MatchAnIndependentImplementation) {
  // Values computed with Python's hashlib, hmac and the cryptography package. The first two are the
  // protocol's initial chaining key and hash.
  EXPECT_EQ(to_hex(initial_chaining_key()),
            "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  const Hash h = blake2s({initial_chaining_key(), sv("WireGuard v1 zx2c4 Jason@zx2c4.com")});
  EXPECT_EQ(to_hex(h), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  EXPECT_EQ(to_hex(hmac(sv("key"), sv("The quick brown fox"))),
            "8717096fc5e7ac53d11d990acd4380c9ddd7bd8da5d8b5bc29855e6c98a866a4");
  Key counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(to_hex(keyed_mac(counting, {})), "9536f9b267655743dee97b8a670f9f53");
  const std::string_view plain = "wireguard transport";
  // The tag follows the ciphertext: 19 bytes of text and a 16-byte tag make the 35 bytes compared
  // below.
  std::vector<std::uint8_t> sealed(plain.size() + kAeadTag);
  aead_seal(counting, 7, sv(plain), sv("ad"), sealed.data());
  EXPECT_EQ(to_hex(sealed), "8666f62d459d1bfb06163a419de663ea5defd6c9cc6872154ac9f15acccc072b4516b9");
  std::vector<std::uint8_t> opened(plain.size());
  EXPECT_TRUE(aead_open(counting, 7, sealed, sv("ad"), opened.data()));
  // The counter enters the nonce, so the tag made with 7 does not verify with 8.
  EXPECT_FALSE(aead_open(counting, 8, sealed, sv("ad"), opened.data())) << "another counter opened it";
}

// The stamp is an 8-byte big-endian label followed by 4 bytes of nanoseconds. The label of the
// Unix epoch ends in 0x0a, so one second later it ends in 0x0b, and the 5 nanoseconds fill the
// last four bytes.
TEST(WireGuardPrimitives, Tai64nCountsFromTheLabelBase) {
  const auto t = WallTime{} + std::chrono::seconds(1) + std::chrono::nanoseconds(5);
  EXPECT_EQ(to_hex(tai64n(t)), "400000000000000b00000005");
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  // The steps share one window, so their order matters. Once 4000 is the highest counter, 1953 is
  // 2047 behind it and still fits, while 1952 is 2048 behind and too old. Counter 3 arrives late
  // but inside the window and is taken once.
  struct Step {
    std::uint64_t counter;
    bool accepted;
  } steps[] = {{0, true},    {0, false},    {5, true},     {3, true},  {3, false},   {4000, true},
               {1953, true}, {1952, false}, {4000, false}, {5, false}, {4001, true}, {1953, false}};
  for (const auto& s : steps) EXPECT_EQ(w.accept(s.counter), s.accepted) << s.counter;
}

// Holds the two sides' keys and a settable clock. The tests create the Peer themselves, so that
// one of them can change settings_ first.
class InitiatorTest : public ::testing::Test {
 protected:
  // Each side gets its own private key and the other's public key. The responder's preshared key
  // stays all zero unless a test sets it.
  void SetUp() override {
    responder_.private_key = random_key(1);
    responder_.public_key = x25519_public(responder_.private_key);
    settings_.private_key = random_key(2);
    settings_.peer_public = responder_.public_key;
    settings_.persistent_keepalive = std::chrono::seconds(15);
    responder_.initiator_public = x25519_public(settings_.private_key);
  }
  // Both clocks move by the same milliseconds: at(5400) is 5.4 seconds after at(0) on the steady
  // clock and on the wall clock.
  Now at(int ms) const {
    return Now{Instant{} + std::chrono::hours(1) + std::chrono::milliseconds(ms),
               WallTime{} + std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(ms)};
  }
  // A handshake completed at time 0; the initiator's keepalive after it is returned.
  Bytes complete_handshake(Peer& peer) {
    // The responder has to accept the initiation before it can respond, since respond continues
    // from the chaining key, hash and ephemeral key that accept_initiation stored.
    Output out;
    peer.start_handshake(at(0), out);
    EXPECT_EQ(out.to_network.size(), 1u);
    EXPECT_TRUE(responder_.accept_initiation(out.to_network[0]));
    const Bytes response = responder_.respond(random_key(3));
    out.clear();
    peer.decapsulate(response, at(10), out);
    EXPECT_EQ(out.to_network.size(), 1u);
    return out.to_network.empty() ? Bytes{} : out.to_network[0];
  }
  // A packet with just the fields that matter here: version 4 in the first byte and the total
  // length, high byte first, in bytes 2 and 3. A size of 61 gives 0x00 0x3d. The filler is not
  // zero, so it can be told from padding.
  static Bytes ipv4_packet(std::size_t size) {
    Bytes p(size, 0xab);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(size >> 8);
    p[3] = static_cast<std::uint8_t>(size);
    return p;
  }

  Responder responder_;
  PeerSettings settings_;
};

TEST_F(InitiatorTest, ResponseCompletesTheHandshakeAndTheInitiatorSpeaksFirst) {
  Peer peer(settings_, seeded(7));
  EXPECT_FALSE(peer.last_handshake());
  const Bytes keepalive = complete_handshake(peer);
  auto plain = responder_.open_transport(keepalive);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty()) << "the first message after the response is a keepalive";
  ASSERT_TRUE(peer.last_handshake());
  // The recorded time is that of the response at 10 ms, not of the initiation at 0.
  EXPECT_EQ(*peer.last_handshake(), at(10).wall);
}

TEST_F(InitiatorTest, PresharedKeyMismatchLeavesTheHandshakeOpen) {
  // This must come before the Peer is built. The response's mac1 does not depend on the preshared
  // key, so the mismatch shows when the encrypted empty payload is opened.
  settings_.preshared = random_key(9);
  Peer peer(settings_, seeded(7));
  Output out;
  peer.start_handshake(at(0), out);
  ASSERT_TRUE(responder_.accept_initiation(out.to_network[0]));
  out.clear();
  peer.decapsulate(responder_.respond(random_key(3)), at(10), out);  // the responder has no psk
  EXPECT_TRUE(out.to_network.empty());
  EXPECT_FALSE(peer.last_handshake());
  responder_.psk = settings_.preshared;
  // The unanswered attempt from time 0 is past its timeout by now, so the timer sends a new
  // initiation. The responder has to accept that one first, because respond changed its chaining
  // key and hash.
  peer.update_timers(at(6000), out);
  ASSERT_EQ(out.to_network.size(), 1u);
  ASSERT_TRUE(responder_.accept_initiation(out.to_network[0]));
  out.clear();
  peer.decapsulate(responder_.respond(random_key(4)), at(6010), out);
  EXPECT_TRUE(peer.last_handshake());
}

TEST_F(InitiatorTest, TamperedOrMisaddressedResponsesAreIgnored) {
  Peer peer(settings_, seeded(7));
  Output out;
  peer.start_handshake(at(0), out);
  ASSERT_TRUE(responder_.accept_initiation(out.to_network[0]));
  const Bytes good = responder_.respond(random_key(3));
  // In a response, bytes 8 to 11 repeat the initiator's index, 44 to 59 hold the sealed empty
  // payload and 60 to 75 hold mac1. The three changes hit one of these fields each; as mac1 covers
  // the first 60 bytes, the first two leave it wrong as well.
  Bytes flipped = good;
  flipped[50] ^= 1;  // inside the encrypted empty payload (mac1 recomputed below would still fail on it)
  Bytes wrong_index = good;
  wrong_index[8] ^= 1;
  Bytes bad_mac = good;
  bad_mac[70] ^= 1;
  for (const Bytes* m : {&flipped, &wrong_index, &bad_mac}) {
    out.clear();
    peer.decapsulate(*m, at(10), out);
    EXPECT_TRUE(out.to_network.empty());
    EXPECT_FALSE(peer.last_handshake());
  }
  out.clear();
  // The untouched response still completes the same handshake, so the rejected ones did not use it
  // up.
  peer.decapsulate(good, at(20), out);
  EXPECT_TRUE(peer.last_handshake());
}

TEST_F(InitiatorTest, LostResponseIsRetriedAfterTheRekeyTimeoutWithAFreshInitiation) {
  Peer peer(settings_, seeded(7));
  Output out;
  peer.start_handshake(at(0), out);
  ASSERT_EQ(out.to_network.size(), 1u);
  const Bytes first = out.to_network[0];
  out.clear();
  peer.update_timers(at(4900), out);
  EXPECT_TRUE(out.to_network.empty()) << "retried before the rekey timeout";
  peer.update_timers(at(5400), out);
  ASSERT_EQ(out.to_network.size(), 1u);
  EXPECT_NE(Bytes(first.begin() + 4, first.begin() + 40),
            Bytes(out.to_network[0].begin() + 4, out.to_network[0].begin() + 40))
      << "a retry carries a new sender index and ephemeral key";
  EXPECT_TRUE(responder_.accept_initiation(out.to_network[0]));
  // After the attempt time the handshake is given up.
  out.clear();
  // The output is not cleared between the calls, so it collects the retries of the whole loop.
  for (int ms = 6000; ms <= 95000; ms += 500) peer.update_timers(at(ms), out);
  const auto attempts = out.to_network.size();
  out.clear();
  peer.update_timers(at(120000), out);
  EXPECT_TRUE(out.to_network.empty());
  // With a retry every 5 to 5.5 seconds, the roughly 85 seconds left of a 90-second attempt time
  // hold 15 to 17 of them.
  EXPECT_GE(attempts, 15u);
  EXPECT_LE(attempts, 18u);
}

TEST_F(InitiatorTest, CookieReplyMakesTheNextInitiationCarryMac2) {
  Peer peer(settings_, seeded(7));
  Output out;
  peer.start_handshake(at(0), out);
  const Bytes initiation = out.to_network[0];
  EXPECT_EQ(Bytes(initiation.begin() + 132, initiation.end()), Bytes(16, 0)) << "no cookie yet: mac2 is zero";
  Mac cookie{};
  seeded(11)(cookie);
  std::array<std::uint8_t, 24> nonce{};
  seeded(12)(nonce);
  Bytes reply = responder_.cookie_reply(initiation, cookie, nonce);
  Bytes forged = reply;
  // The sealed cookie starts at byte 32, so this change makes its tag fail.
  forged[40] ^= 1;
  out.clear();
  peer.decapsulate(forged, at(10), out);
  // A cookie shows its effect in the next initiation, so the timer has to pass the rekey timeout
  // before mac2 can be checked.
  peer.update_timers(at(5400), out);
  ASSERT_EQ(out.to_network.size(), 1u);
  EXPECT_FALSE(responder_.accept_initiation(out.to_network[0], &cookie)) << "a forged cookie reply was taken";
  // The genuine reply answers the latest initiation.
  reply = responder_.cookie_reply(out.to_network[0], cookie, nonce);
  out.clear();
  peer.decapsulate(reply, at(5410), out);
  peer.update_timers(at(11000), out);
  ASSERT_EQ(out.to_network.size(), 1u);
  EXPECT_TRUE(responder_.accept_initiation(out.to_network[0], &cookie));
}

TEST_F(InitiatorTest, TransportCarriesPacketsBothWaysAndDropsReplaysAndForgeries) {
  Peer peer(settings_, seeded(7));
  Output out;
  const Bytes packet = ipv4_packet(61);
  peer.encapsulate(packet, at(0), out);  // waits for the handshake it starts
  ASSERT_EQ(out.to_network.size(), 1u);
  ASSERT_TRUE(responder_.accept_initiation(out.to_network[0]));
  out.clear();
  peer.decapsulate(responder_.respond(random_key(3)), at(10), out);
  ASSERT_EQ(out.to_network.size(), 1u) << "the waiting packet goes out instead of a keepalive";
  auto plain = responder_.open_transport(out.to_network[0]);
  ASSERT_TRUE(plain);
  // 61 bytes round up to 64, so the last three are padding.
  EXPECT_EQ(plain->size(), 64u) << "padded to 16 bytes";
  EXPECT_EQ(Bytes(plain->begin(), plain->begin() + 61), packet);

  const Bytes inbound = responder_.transport(ipv4_packet(40));
  out.clear();
  peer.decapsulate(inbound, at(20), out);
  ASSERT_EQ(out.to_tunnel.size(), 1u);
  EXPECT_EQ(out.to_tunnel[0], ipv4_packet(40)) << "padding removed by the header's length";
  out.clear();
  peer.decapsulate(inbound, at(30), out);
  EXPECT_TRUE(out.to_tunnel.empty()) << "a replayed message was delivered";
  // This message takes the next counter, so it is the changed ciphertext byte that gets it refused
  // and not the replay window.
  Bytes forged = responder_.transport(ipv4_packet(40));
  forged[20] ^= 1;
  peer.decapsulate(forged, at(40), out);
  EXPECT_TRUE(out.to_tunnel.empty());
  // A packet that is not IPv4 is not routed into the tunnel.
  Bytes v6 = ipv4_packet(40);
  // The message is sealed correctly with an unused counter; the version 6 in the first byte is the
  // reason it is dropped.
  v6[0] = 0x60;
  peer.decapsulate(responder_.transport(v6), at(50), out);
  EXPECT_TRUE(out.to_tunnel.empty());
}

TEST_F(InitiatorTest, KeepalivesFollowThePersistentIntervalAndStopAfterRejectTime) {
  Peer peer(settings_, seeded(7));
  complete_handshake(peer);
  Output out;
  // The last message left at 10 ms, so with an interval of 15 seconds the next keepalive is due at
  // 15010 ms: nothing at 14000, one at 15100.
  peer.update_timers(at(14000), out);
  EXPECT_TRUE(out.to_network.empty());
  peer.update_timers(at(15100), out);
  ASSERT_EQ(out.to_network.size(), 1u);
  EXPECT_TRUE(responder_.open_transport(out.to_network[0])->empty());
  out.clear();
  // Past the reject time the keys are not used any more.
  peer.encapsulate(ipv4_packet(40), at(181000), out);
  // A new initiation, type 1, may go out here, so the type is checked instead of requiring an
  // empty output.
  for (const auto& m : out.to_network) EXPECT_NE(m[0], 4) << "a transport message after the reject time";
}

}  // namespace
}  // namespace vuvo::wgtest

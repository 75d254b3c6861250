/*
 * Implements the initiator's side of the handshake and the encrypted transport as a state machine
 * without threads, sockets or a clock: the caller passes the time in and gets datagrams and
 * packets back in an Output. send_initiation leaves its keys and transcript in hs_,
 * consume_response completes them into current_, and packets queued meanwhile are then sent.
 * encapsulate and decapsulate carry data under those keys. update_timers has to be called
 * regularly, as retries, giving up and keepalives happen only there. Nothing here locks, so calls
 * must not overlap.
 */
#include "wireguard/peer.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string_view>

namespace vuvo::wireguard {
namespace {

// These strings are hashed into the handshake and its keys, so both sides need them byte for byte.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
// Bounds the memory held for packets while the peer does not answer.
constexpr std::size_t kQueueLimit = 256;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32;
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Folds one more piece into the running transcript. The handshake's sealed fields use this hash as
// associated data, so they open only if both sides saw the same bytes in the same order.
Hash mix_hash(const Hash& h, std::span<const std::uint8_t> data) { return blake2s({h, data}); }

// The public key is the receiver's: the peer's for messages sent from here, our own for those
// arriving.
Key label_key(std::string_view label, const Key& public_key) {
  return blake2s({bytes_of(label), public_key});
}

}  // namespace

// Changes nothing, so it can run before the tag is verified. A counter kSize or more behind the
// highest is refused because its slot may already serve a newer one.
bool ReplayWindow::check(std::uint64_t counter) const {
  if (!any_ || counter > highest_) return true;
  if (highest_ - counter >= kSize) return false;
  // The bits form a ring indexed by counter % kSize; slot 70, for example, is bit 6 of word 1.
  const std::uint64_t bit = counter % kSize;
  return (bits_[bit / 64] >> (bit % 64) & 1) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!check(counter)) return false;
  if (!any_ || counter > highest_) {
    // Clear the slots the window moves over, at most the whole window.
    const std::uint64_t from = any_ ? highest_ + 1 : 0;
    const std::uint64_t steps = counter - from + 1;
    // From highest 10 to counter 13, slots 11 to 13 are cleared, since they may still carry marks
    // from one window earlier; 11 and 12 can then arrive late and be accepted once. A jump of a
    // whole window or more clears everything, which also bounds the loop.
    if (!any_ || steps >= kSize) {
      bits_.fill(0);
    } else {
      for (std::uint64_t c = from; c <= counter; ++c) {
        const std::uint64_t bit = c % kSize;
        bits_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
      }
    }
    highest_ = counter;
    any_ = true;
  }
  const std::uint64_t bit = counter % kSize;
  bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  return true;
}

Hash initial_chaining_key() { return blake2s({bytes_of(kConstruction)}); }

// The responder's public key enters before any message does, so an initiation made for one
// responder does not verify at another.
Hash initial_hash(const Key& responder_public) {
  const Hash c = initial_chaining_key();
  return mix_hash(mix_hash(c, bytes_of(kIdentifier)), responder_public);
}

std::array<std::uint8_t, 12> tai64n(WallTime t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // TAI64 counts from 2^62, and the ten is the offset of TAI from UTC in 1970. Unix second 1 gives
  // 40 00 00 00 00 00 00 0b. Big-endian output makes byte order equal time order, which a
  // responder uses to refuse an initiation that is not newer than the last.
  const std::uint64_t label = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
  const auto ns = static_cast<std::uint32_t>(nanos.count());
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(ns >> (24 - 8 * i));
  return out;
}

Peer::Peer(const PeerSettings& settings, RandomFill random)
    : settings_(settings), random_(std::move(random)) {
  // These values depend only on the long-term keys, so they are computed once rather than per
  // message.
  own_public_ = x25519_public(settings_.private_key);
  mac1_key_peer_ = label_key(kLabelMac1, settings_.peer_public);
  mac1_key_own_ = label_key(kLabelMac1, own_public_);
  cookie_key_peer_ = label_key(kLabelCookie, settings_.peer_public);
}

Peer::~Peer() {
  wipe(settings_.private_key);
  wipe(settings_.preshared);
  wipe(hs_.ephemeral_private);
  wipe(hs_.chaining);
  for (auto* k : {&current_, &previous_}) {
    if (*k) {
      wipe((*k)->send);
      wipe((*k)->receive);
    }
  }
}

// Zero and the indices of both live keypairs are drawn again, because consume_transport chooses
// the keypair by this number alone.
std::uint32_t Peer::new_index() {
  std::uint32_t v = 0;
  do {
    std::array<std::uint8_t, 4> b{};
    random_(b);
    v = le32(b.data());
  } while (v == 0 || (current_ && current_->local_index == v) || (previous_ && previous_->local_index == v));
  return v;
}

void Peer::start_handshake(const Now& now, Output& out) {
  // Many packets queued in a row thus cause one initiation. first_sent is set here and not on
  // retries, so the attempt time runs from the first try.
  if (hs_.active) return;
  hs_.first_sent = now.monotonic;
  send_initiation(now, out);
}

void Peer::send_initiation(const Now& now, Output& out) {
  // Layout: type at 0, our index at 4, ephemeral key at 8, sealed static key at 40 (32 + 16),
  // sealed timestamp at 88 (12 + 16), mac1 at 116 and mac2 at 132. A retry builds all of it anew
  // with a fresh index, so a late response to an earlier try no longer matches.
  Bytes m(kInitiationSize, 0);
  m[0] = 1;
  hs_.active = true;
  hs_.local_index = new_index();
  put_le32(&m[4], hs_.local_index);

  random_(hs_.ephemeral_private);
  Hash c = initial_chaining_key();
  Hash h = initial_hash(settings_.peer_public);
  const Key ephemeral_public = x25519_public(hs_.ephemeral_private);
  std::memcpy(&m[8], ephemeral_public.data(), 32);
  // c gathers the secrets and h the transcript. The responder repeats the same steps, so their
  // order cannot change.
  c = kdf(c, ephemeral_public, 1)[0];
  h = mix_hash(h, ephemeral_public);

  Key shared{};
  // A peer key of low order gives no shared secret: the initiation is not sent and the handshake
  // never completes, which is the refusal the protocol asks for.
  if (!x25519(hs_.ephemeral_private, settings_.peer_public, shared)) {
    hs_.active = false;
    return;
  }
  auto k = kdf(c, shared, 2);
  c = k[0];
  // Counter 0 is right for each handshake field, since every key from kdf seals just one of them.
  aead_seal(k[1], 0, own_public_, h, &m[40]);
  h = mix_hash(h, std::span(&m[40], 48));

  // This secret needs our long-term private key, so the timestamp sealed under it shows the
  // responder who is calling.
  if (!x25519(settings_.private_key, settings_.peer_public, shared)) {
    hs_.active = false;
    return;
  }
  k = kdf(c, shared, 2);
  c = k[0];
  const auto stamp = tai64n(now.wall);
  aead_seal(k[1], 0, stamp, h, &m[88]);
  h = mix_hash(h, std::span(&m[88], 28));
  wipe(shared);
  wipe(k[1]);

  // Computed after the sealed fields because it covers all 116 bytes before it.
  const Mac mac1 = keyed_mac(mac1_key_peer_, std::span(m.data(), 116));
  std::memcpy(&m[116], mac1.data(), 16);
  // A cookie reply is sealed with this value as associated data and cannot be opened without it.
  hs_.last_mac1 = mac1;
  // mac2 covers mac1 as well, hence 132 bytes. Without a fresh cookie the field stays zero.
  if (cookie_ && now.monotonic - cookie_received_ < kCookieLifetime) {
    const Mac mac2 = keyed_mac(*cookie_, std::span(m.data(), 132));
    std::memcpy(&m[132], mac2.data(), 16);
  }
  hs_.hash = h;
  hs_.chaining = c;
  hs_.last_sent = now.monotonic;
  std::array<std::uint8_t, 2> j{};
  random_(j);
  // Adds 0 to 333 ms so that retries do not fall into step. Bytes 50 01 make 336, and 336 % 334 =
  // 2.
  hs_.jitter = std::chrono::milliseconds((j[0] | j[1] << 8) % 334);
  last_sent_ = now.monotonic;
  tx_bytes_ += m.size();
  out.to_network.push_back(std::move(m));
}

void Peer::consume_response(std::span<const std::uint8_t> m, const Now& now, Output& out) {
  // The cheap tests come first, so a stray datagram costs no key agreement.
  if (!hs_.active || le32(&m[8]) != hs_.local_index) return;
  const Mac mac1 = keyed_mac(mac1_key_own_, m.first(60));
  if (CRYPTO_memcmp(mac1.data(), &m[60], 16) != 0) return;

  // Works on copies: a response that fails below leaves hs_ intact, and the genuine one can still
  // complete the handshake.
  Hash c = hs_.chaining;
  Hash h = hs_.hash;
  Key responder_ephemeral{};
  std::memcpy(responder_ephemeral.data(), &m[12], 32);
  c = kdf(c, responder_ephemeral, 1)[0];
  h = mix_hash(h, responder_ephemeral);
  Key shared{};
  if (!x25519(hs_.ephemeral_private, responder_ephemeral, shared)) return;
  c = kdf(c, shared, 1)[0];
  if (!x25519(settings_.private_key, responder_ephemeral, shared)) return;
  c = kdf(c, shared, 1)[0];
  wipe(shared);
  // The outputs are the next chaining key, a value for the transcript and the key for the empty
  // field below.
  auto k = kdf(c, settings_.preshared, 3);
  c = k[0];
  h = mix_hash(h, k[1]);
  // The field holds a tag and no plaintext; the buffer only supplies a valid pointer.
  std::uint8_t empty[1];
  if (!aead_open(k[2], 0, m.subspan(44, 16), h, empty)) {
    wipe(k[2]);
    return;
  }
  wipe(k[2]);

  auto keys = kdf(c, {}, 2);
  wipe(c);
  Keypair kp;
  // The initiator sends with the first key and receives with the second; the responder has them
  // the other way round.
  kp.send = keys[0];
  kp.receive = keys[1];
  wipe(keys[0]);
  wipe(keys[1]);
  kp.local_index = hs_.local_index;
  kp.remote_index = le32(&m[4]);
  kp.created = now.monotonic;
  // The old pair stays for datagrams still on their way. It is used only for receiving from here
  // on, so its send key goes at once.
  if (current_) {
    wipe(current_->send);
    previous_ = std::move(current_);
  }
  current_ = std::move(kp);
  // Once the ephemeral key is gone, a later loss of the long-term keys does not open this session.
  wipe(hs_.ephemeral_private);
  wipe(hs_.chaining);
  hs_.active = false;
  last_handshake_ = now.wall;
  rx_bytes_ += m.size();

  // The responder may send data only once it saw our first transport message: send what waited, or a
  // keepalive.
  if (queue_.empty()) {
    send_transport({}, now, out);
  } else {
    flush_queue(now, out);
  }
}

void Peer::consume_cookie_reply(std::span<const std::uint8_t> m, const Now& now) {
  if (!hs_.active || le32(&m[4]) != hs_.local_index) return;
  Mac cookie{};
  if (!xaead_open(cookie_key_peer_, std::span<const std::uint8_t, 24>(&m[8], 24), m.subspan(32, 32),
                  hs_.last_mac1, cookie.data()))
    return;
  // Nothing is sent now; the next initiation from update_timers carries the mac2 made with it.
  cookie_ = cookie;
  cookie_received_ = now.monotonic;
  rx_bytes_ += m.size();
}

void Peer::consume_transport(std::span<const std::uint8_t> m, const Now& now, Output& out) {
  // The index is ours, chosen by new_index, so datagrams under the previous keys still find their
  // pair after a renewal.
  const std::uint32_t receiver = le32(&m[4]);
  Keypair* kp = nullptr;
  if (current_ && current_->local_index == receiver)
    kp = &*current_;
  else if (previous_ && previous_->local_index == receiver)
    kp = &*previous_;
  if (!kp || now.monotonic - kp->created >= kRejectAfterTime) return;
  const std::uint64_t counter = le64(&m[8]);
  // check spares the decryption of a repeat. accept waits until the tag has verified, or a
  // datagram with a bad tag could push the window past genuine ones.
  if (counter >= kRejectAfterMessages || !kp->replay.check(counter)) return;
  const auto sealed = m.subspan(kTransportHeader);
  Bytes plain(sealed.size() - kAeadTag);
  if (!aead_open(kp->receive, counter, sealed, {}, plain.data())) return;
  if (!kp->replay.accept(counter)) return;
  rx_bytes_ += m.size();
  if (plain.empty()) return;  // keepalive

  // Only IPv4 is routed into the tunnel (its one allowed range is 0.0.0.0/0); the header's total
  // length drops the padding.
  if (plain.size() < 20 || (plain[0] >> 4) != 4) return;
  // Big-endian: 05 dc means 1500 bytes, so a plaintext padded to 1504 loses its last 4.
  const std::size_t total = std::size_t{plain[2]} << 8 | plain[3];
  if (total < 20 || total > plain.size()) return;
  plain.resize(total);
  last_received_data_ = now.monotonic;
  // Any transport message sent from here on settles this, so a keepalive goes out only when there
  // is no data to answer with.
  keepalive_owed_ = true;
  out.to_tunnel.push_back(std::move(plain));
}

void Peer::decapsulate(std::span<const std::uint8_t> d, const Now& now, Output& out) {
  if (d.size() < 4) return;
  // Reading four bytes also demands that the three after the type are zero. The size tests below
  // let the handlers use fixed offsets without bounds checks of their own.
  const std::uint32_t type = le32(d.data());
  if (type == 2 && d.size() == kResponseSize)
    consume_response(d, now, out);
  else if (type == 3 && d.size() == kCookieReplySize)
    consume_cookie_reply(d, now);
  else if (type == 4 && d.size() >= kTransportHeader + kAeadTag)
    consume_transport(d, now, out);
  // Initiations from the peer are ignored: this side only initiates.
}

bool Peer::usable_for_sending(const Now& now) const {
  return current_ && now.monotonic - current_->created < kRejectAfterTime &&
         current_->send_counter < kRejectAfterMessages;
}

bool Peer::send_transport(std::span<const std::uint8_t> packet, const Now& now, Output& out) {
  if (!usable_for_sending(now)) return false;
  // Rounds up to a multiple of 16: 1500 becomes 1504, and 0 stays 0, so a keepalive is just header
  // and tag.
  const std::size_t padded = (packet.size() + 15) / 16 * 16;
  Bytes m(kTransportHeader + padded + kAeadTag, 0);
  m[0] = 4;
  put_le32(&m[4], current_->remote_index);
  // Taken and advanced in one step, as the counter is the nonce and must not repeat under this
  // key.
  const std::uint64_t counter = current_->send_counter++;
  put_le64(&m[8], counter);
  if (!packet.empty()) std::memcpy(&m[kTransportHeader], packet.data(), packet.size());
  aead_seal(current_->send, counter, std::span(&m[kTransportHeader], padded), {}, &m[kTransportHeader]);
  last_sent_ = now.monotonic;
  keepalive_owed_ = false;
  tx_bytes_ += m.size();
  out.to_network.push_back(std::move(m));
  return true;
}

void Peer::flush_queue(const Now& now, Output& out) {
  // Tested for each packet, since each one uses up a message of the keypair's limit.
  while (!queue_.empty() && usable_for_sending(now)) {
    send_transport(queue_.front(), now, out);
    queue_.pop_front();
  }
}

void Peer::encapsulate(std::span<const std::uint8_t> packet, const Now& now, Output& out) {
  if (usable_for_sending(now)) {
    send_transport(packet, now, out);
    // Renewal starts while the old keys still work, so traffic goes on under them until the
    // response arrives.
    if (now.monotonic - current_->created >= kRekeyAfterTime) start_handshake(now, out);
    return;
  }
  // The oldest packet makes room for the newest.
  if (queue_.size() >= kQueueLimit) queue_.pop_front();
  queue_.emplace_back(packet.begin(), packet.end());
  start_handshake(now, out);
}

void Peer::update_timers(const Now& now, Output& out) {
  if (hs_.active) {
    if (now.monotonic - hs_.first_sent >= kRekeyAttemptTime) {
      // Give up: what waited for the keys is dropped, as the protocol does after its attempt time.
      hs_.active = false;
      wipe(hs_.ephemeral_private);
      queue_.clear();
    } else if (now.monotonic - hs_.last_sent >= kRekeyTimeout + hs_.jitter) {
      send_initiation(now, out);
    }
  }
  // Keepalives need working keys and do not start a handshake on their own.
  if (!usable_for_sending(now)) return;
  if (settings_.persistent_keepalive.count() > 0 && last_sent_ &&
      now.monotonic - *last_sent_ >= settings_.persistent_keepalive) {
    // Renews last_sent_ and clears keepalive_owed_, so one message serves both kinds of keepalive.
    send_transport({}, now, out);
    return;
  }
  // Tells a peer that its data arrived when nothing has gone back. The wait runs from the latest
  // data packet, so a steady one-way stream keeps pushing it out.
  if (keepalive_owed_ && last_received_data_ && now.monotonic - *last_received_data_ >= kKeepaliveTimeout) {
    send_transport({}, now, out);
  }
}

}  // namespace vuvo::wireguard

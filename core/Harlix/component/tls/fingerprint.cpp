/*
 * Turns a configured browser name into the exact TLS ClientHello lists that a connection should
 * send. GetFingerprint resolves a name to a small identity (family, version and, for the
 * randomized one, a seed with weights), and ProfileFor later expands that identity into cipher
 * suites and ordered extensions. Both sides meet only through the family and version strings, so
 * an entry of Table() needs a matching branch in ProfileFor. What is shared is built once per
 * process and only read afterwards: the table, the list of names and the pick behind "random".
 */
#include "Harlix/component/tls/fingerprint.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "Harlix/common/errors/format.h"
#include "Harlix/log/log.h"

namespace harlix::component::tls {
namespace {

// Short name for the GREASE entry, so that the lists below show its place among the real values at
// a glance.
constexpr std::uint16_t G = kGrease;

using List = std::vector<std::uint16_t>;

// Order matters here and in the lists below: a hello is recognised by its sequence as much as by
// its members, so sorting or regrouping them changes the fingerprint.
const List kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                            0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const List kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
// 0x0805 stands in the list twice. Removing the repeat would change the bytes of the extension and
// so the fingerprint.
const List kAppleSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const std::vector<std::string> kH2Http11 = {"h2", "http/1.1"};

Extension E(std::uint16_t type, List values = {}) { return Extension{type, std::move(values), {}, {}}; }
Extension Protocols(std::uint16_t type, std::vector<std::string> protocols) {
  return Extension{type, {}, std::move(protocols), {}};
}
// The body length travels in the fourth field of Extension, the same one that EchGrease fills with
// payload lengths; the extension type tells the two uses apart.
Extension GreaseExt(std::uint16_t body_len) { return Extension{G, {}, {}, {body_len}}; }
Extension EchGrease(List payload_lengths) { return Extension{kExtEchOuter, {}, {}, std::move(payload_lengths)}; }

// Chromium's hello from version 83 on, before the later additions.
struct ChromeShape {
  // Each default is the oldest shape handled here: ProfileFor passes an empty initializer for Edge
  // 85 and names only the differences for the others. Designated initializers must follow the
  // order of declaration, so moving a field breaks those calls.
  List groups = {G, kX25519, kP256, kP384};
  List shares = {G, kX25519};
  std::uint16_t alps = 0;  // ALPS extension number, 0 for none
  bool ech = false;
  bool padding = true;
  bool psk = false;
  bool shuffle = false;
  List versions = {G, 0x0304, 0x0303};
  List suites = kChromeSuites;
};

// Builds the common list first and then appends the optional parts in a set order, so two shapes
// differ only where their fields do.
HelloProfile Chrome(const ChromeShape& s) {
  HelloProfile h;
  h.cipher_suites = s.suites;
  h.extensions = {GreaseExt(0),
                  E(kExtServerName),
                  E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo),
                  E(kExtSupportedGroups, s.groups),
                  E(kExtEcPointFormats, {0}),
                  E(kExtSessionTicket),
                  Protocols(kExtAlpn, kH2Http11),
                  E(kExtStatusRequest),
                  E(kExtSignatureAlgorithms, kChromeSigAlgs),
                  E(kExtSct),
                  E(kExtKeyShare, s.shares),
                  E(kExtPskKeyExchangeModes, {1}),
                  E(kExtSupportedVersions, s.versions),
                  E(kExtCompressCertificate, {2})};
  if (s.alps != 0) h.extensions.push_back(Protocols(s.alps, {"h2"}));
  // Four payload lengths are listed here, where the Firefox profile has a single one.
  if (s.ech) h.extensions.push_back(EchGrease({144, 176, 208, 240}));
  h.extensions.push_back(GreaseExt(1));
  if (s.padding) h.extensions.push_back(E(kExtPadding));
  // TLS 1.3 requires pre_shared_key to be the last extension of a ClientHello, so it is appended
  // after the closing GREASE extension and the padding. Anything new has to go in above this line.
  if (s.psk) h.extensions.push_back(E(kExtPreSharedKey));
  // Only the wish to shuffle is recorded; the list itself leaves here in its fixed order.
  h.shuffle_extensions = s.shuffle;
  return h;
}

// Unlike the Chromium and Apple shapes, this one has no GREASE entries in its suites, groups,
// shares or versions, and it offers key shares for two real groups, X25519 and P-256.
HelloProfile Firefox120() {
  HelloProfile h;
  h.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                     0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  h.extensions = {E(kExtServerName),
                  E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo),
                  E(kExtSupportedGroups, {kX25519, kP256, kP384, kP521, kFfdhe2048, kFfdhe3072}),
                  E(kExtEcPointFormats, {0}),
                  E(kExtSessionTicket),
                  Protocols(kExtAlpn, kH2Http11),
                  E(kExtStatusRequest),
                  E(kExtDelegatedCredentials, {0x0403, 0x0503, 0x0603, 0x0203}),
                  E(kExtKeyShare, {kX25519, kP256}),
                  E(kExtSupportedVersions, {0x0304, 0x0303}),
                  E(kExtSignatureAlgorithms,
                    {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}),
                  E(kExtPskKeyExchangeModes, {1}),
                  E(kExtRecordSizeLimit, {0x4001}),
                  EchGrease({239})};
  return h;
}

// Safari and iOS: BoringSSL-based, fixed order, padded.
HelloProfile Apple(List suites, bool compress) {
  HelloProfile h;
  h.cipher_suites = std::move(suites);
  h.extensions = {GreaseExt(0),
                  E(kExtServerName),
                  E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo),
                  E(kExtSupportedGroups, {G, kX25519, kP256, kP384, kP521}),
                  E(kExtEcPointFormats, {0}),
                  Protocols(kExtAlpn, kH2Http11),
                  E(kExtStatusRequest),
                  E(kExtSignatureAlgorithms, kAppleSigAlgs),
                  E(kExtSct),
                  E(kExtKeyShare, {G, kX25519}),
                  E(kExtPskKeyExchangeModes, {1}),
                  E(kExtSupportedVersions, {G, 0x0304, 0x0303, 0x0302, 0x0301})};
  // The number is the certificate compression algorithm: 1 is zlib, while the Chromium shape
  // offers 2, Brotli.
  if (compress) h.extensions.push_back(E(kExtCompressCertificate, {1}));
  h.extensions.push_back(GreaseExt(1));
  h.extensions.push_back(E(kExtPadding));
  return h;
}

// Close to the Chromium shape but without GREASE, signed certificate timestamps, certificate
// compression or ALPS, and with 0x0201 added to the signature algorithms.
HelloProfile Android11() {
  HelloProfile h;
  h.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                     0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  h.extensions = {E(kExtServerName),
                  E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo),
                  E(kExtSupportedGroups, {kX25519, kP256, kP384}),
                  E(kExtEcPointFormats, {0}),
                  E(kExtSessionTicket),
                  Protocols(kExtAlpn, kH2Http11),
                  E(kExtStatusRequest),
                  E(kExtSignatureAlgorithms, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
                  E(kExtKeyShare, {kX25519}),
                  E(kExtPskKeyExchangeModes, {1}),
                  E(kExtSupportedVersions, {0x0304, 0x0303}),
                  E(kExtPadding)};
  return h;
}

// A hello drawn from the identity's seed: the same seed gives the same lists
// and order, so one process keeps one randomized look.
HelloProfile Randomized(std::int64_t seed, const RandomWeights& w) {
  // All choices below come from this one generator in a fixed order. Adding, removing or moving a
  // draw shifts every later one, so a given seed would then yield a different hello.
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  // The draw lies in [0, 1), so a weight of 1.0 always hits and 0.0 never does. It uses up
  // generator output in either case.
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  // Drawn once and applied to suites, shares, groups, versions and extensions alike, so a hello
  // has GREASE in all of these places or in none.
  const bool grease = chance(w.grease);
  HelloProfile h;
  List suites = {0x1301, 0x1302, 0x1303};
  std::shuffle(suites.begin(), suites.end(), rng);
  List legacy = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  std::shuffle(legacy.begin(), legacy.end(), rng);
  // Gives 2 to 6 of the six suites. The minimum of two leaves room for one suite of each
  // certificate kind.
  const std::size_t kept = 2 + rng() % 5;
  // A TLS 1.2 server holds an ECDSA or an RSA certificate: the drawn suites
  // keep at least one of each kind, or a server of the other kind refuses
  // every connection of this process. A missing kind takes the last place.
  auto ecdsa = [](std::uint16_t c) { return c == 0xc02b || c == 0xc02c || c == 0xcca9; };
  // Example with kept = 2 and the order c02b, c02c, cca9, c02f, c030, cca8: the first pass finds
  // an ECDSA suite, the second finds no RSA one and swaps c02c with c02f, leaving c02b, c02f. A
  // swap happens only when all kept suites are of one kind, so with two or more kept it cannot
  // remove the last of that kind. Each kind has three suites, so the search past the kept ones
  // always finds a match.
  for (bool want_ecdsa : {true, false}) {
    auto first = legacy.begin(), last = legacy.begin() + static_cast<std::ptrdiff_t>(kept);
    if (std::none_of(first, last, [&](auto c) { return ecdsa(c) == want_ecdsa; })) {
      std::iter_swap(last - 1, std::find_if(last, legacy.end(), [&](auto c) { return ecdsa(c) == want_ecdsa; }));
    }
  }
  legacy.resize(kept);
  suites.insert(suites.end(), legacy.begin(), legacy.end());
  if (grease) suites.insert(suites.begin(), G);
  h.cipher_suites = suites;

  List shares = {kX25519};
  if (chance(w.second_key_share)) shares.push_back(kP256);
  // Has an effect only when P-256 was added above; with a single share, front and back are the
  // same element.
  if (chance(w.p256_first_share)) std::swap(shares.front(), shares.back());
  List groups = {kX25519, kP256, kP384};
  List versions = {0x0304, 0x0303};
  // Removes 0x0304, which is first only until GREASE is inserted below, so this has to run before
  // that block. The TLS 1.3 suites and the key share stay in the hello even then.
  if (!chance(w.tls13_max)) versions.erase(versions.begin());
  if (grease) {
    shares.insert(shares.begin(), G);
    groups.insert(groups.begin(), G);
    versions.insert(versions.begin(), G);
  }
  if (grease) h.extensions.push_back(GreaseExt(0));
  h.extensions.insert(h.extensions.end(),
                      {E(kExtServerName), E(kExtExtendedMasterSecret), E(kExtRenegotiationInfo),
                       E(kExtSupportedGroups, groups), E(kExtEcPointFormats, {0}), E(kExtSessionTicket)});
  if (chance(w.alpn)) h.extensions.push_back(Protocols(kExtAlpn, kH2Http11));
  h.extensions.insert(h.extensions.end(),
                      {E(kExtStatusRequest), E(kExtSignatureAlgorithms, kChromeSigAlgs), E(kExtKeyShare, shares),
                       E(kExtPskKeyExchangeModes, {1}), E(kExtSupportedVersions, versions)});
  if (grease) h.extensions.push_back(GreaseExt(1));
  if (chance(w.padding)) h.extensions.push_back(E(kExtPadding));
  h.shuffle_extensions = chance(w.shuffle_extensions);
  return h;
}

struct Entry {
  std::string name;
  HelloIdentity id;
};

std::int64_t DrawSeed() {
  // Two draws are joined because random_device yields 32 bits at a time. The first is widened
  // before the shift, since shifting a 32-bit value by 32 is undefined.
  std::random_device rd;
  return static_cast<std::int64_t>((std::uint64_t{rd()} << 32) | rd());
}

// Built on first use and read-only afterwards; the randomized entry gets
// this process's seed.
const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = [] {
    RandomWeights weights;
    // These two weights are fixed so that the randomized hello always offers TLS 1.3 and never
    // puts the P-256 share first.
    weights.tls13_max = 1.0;
    weights.p256_first_share = 0.0;
    // The "random" entry has an empty identity: it is here so that FingerprintNames lists it, and
    // GetFingerprint handles the name before any lookup.
    return std::vector<Entry>{
        {"random", {}},
        {"chrome", {"Chrome", "133", {}, {}}},
        {"firefox", {"Firefox", "120", {}, {}}},
        {"safari", {"Safari", "16.0", {}, {}}},
        {"ios", {"iOS", "14", {}, {}}},
        {"android", {"Android", "11", {}, {}}},
        {"edge", {"Edge", "85", {}, {}}},
        {"360", {"360Browser", "7.5", {}, {}}},
        {"qq", {"QQBrowser", "11.1", {}, {}}},
        {"chrome_psk", {"Chrome", "100_PSK", {}, {}}},
        {"chrome_psk_shuffle", {"Chrome", "106", {}, {}}},
        {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK", {}, {}}},
        {"chrome_pq", {"Chrome", "115_PQ", {}, {}}},
        {"chrome_pq_psk", {"Chrome", "115_PQ_PSK", {}, {}}},
        {"randomized", {"Randomized", "0", DrawSeed(), weights}},
    };
  }();
  return table;
}

// Exact, case-sensitive match; null for an unknown name. The pointer stays valid because the table
// is never changed after it is built.
const HelloIdentity* Lookup(std::string_view name) {
  for (const auto& e : Table()) {
    if (e.name == name) return &e.id;
  }
  return nullptr;
}

// Picks one browser on the first call and returns the same one for the life of the process;
// call_once makes concurrent first callers wait for that pick.
const HelloIdentity& RandomIdentity() {
  static std::once_flag once;
  static HelloIdentity picked;
  std::call_once(once, [] {
    static const std::pair<const char*, int> kChoices[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    std::random_device rd;
    // The modulus equals the sum of the weights, 6 + 3 + 2 + 1, and must change with them. A roll
    // of 9 passes chrome (9 - 6 = 3) and safari (3 - 3 = 0), then 0 < 2 selects ios.
    int roll = static_cast<int>(rd() % 12);
    const char* name = kChoices[0].first;
    for (const auto& [n, weight] : kChoices) {
      if (roll < weight) {
        name = n;
        break;
      }
      roll -= weight;
    }
    log::Debugln("initial random HelloID:%s", name);
    if (const HelloIdentity* id = Lookup(name)) {
      picked = *id;
    } else {
      log::Warnln("error in initial random HelloID:%s", name);
    }
  });
  return picked;
}

}  // namespace

const std::vector<std::string>& FingerprintNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& e : Table()) out.push_back(e.name);
    return out;
  }();
  return names;
}

// The flag tells whether a fingerprint applies. An empty name takes the default, while an explicit
// "none" switches fingerprints off even when a default is set. An unknown name is logged and also
// gives false, so a misspelling is not reported as an error.
std::pair<HelloIdentity, bool> GetFingerprint(std::string_view name, std::string_view default_fingerprint) {
  if (name.empty()) name = default_fingerprint;
  if (name.empty() || name == "none") return {HelloIdentity{}, false};
  if (name == "random") {
    const HelloIdentity& id = RandomIdentity();
    log::Debugln("use initial random HelloID:%s", id.family);
    return {id, true};
  }
  const HelloIdentity* id = Lookup(name);
  if (id == nullptr) {
    log::Warnln("wrong clientFingerprint:%s", std::string(name));
    return {HelloIdentity{}, false};
  }
  log::Debugln("use specified fingerprint:%s", id->family);
  return {*id, true};
}

Result<HelloProfile> ProfileFor(const HelloIdentity& id) {
  const std::string key = id.family + " " + id.version;
  // An identity of this family without a seed or weights falls through to the error at the end, as
  // no fixed key matches it.
  if (id.family == "Randomized" && id.seed && id.weights) return Randomized(*id.seed, *id.weights);
  if (key == "Chrome 133") {
    return Chrome({.groups = {G, kX25519MLKEM768, kX25519, kP256, kP384},
                   .shares = {G, kX25519MLKEM768, kX25519},
                   .alps = kExtAlpsNew,
                   .ech = true,
                   .padding = false,
                   .shuffle = true});
  }
  // Chromium 120: the hello of 106 with a GREASE Encrypted Client Hello and
  // without padding.
  if (key == "Chrome 120") return Chrome({.alps = kExtAlpsOld, .ech = true, .padding = false, .shuffle = true});
  if (key == "Chrome 100_PSK") return Chrome({.alps = kExtAlpsOld, .psk = true});
  if (key == "Chrome 106") return Chrome({.alps = kExtAlpsOld, .shuffle = true});
  if (key == "Chrome 114_PSK") return Chrome({.alps = kExtAlpsOld, .psk = true, .shuffle = true});
  // The two variants differ only in the pre_shared_key extension.
  if (key == "Chrome 115_PQ" || key == "Chrome 115_PQ_PSK") {
    return Chrome({.groups = {G, kX25519Kyber768Draft00, kX25519, kP256, kP384},
                   .shares = {G, kX25519Kyber768Draft00, kX25519},
                   .alps = kExtAlpsOld,
                   .ech = true,
                   .padding = false,
                   .psk = key == "Chrome 115_PQ_PSK",
                   .shuffle = true});
  }
  if (key == "Edge 85") return Chrome({});
  if (key == "QQBrowser 11.1") return Chrome({.alps = kExtAlpsOld});
  if (key == "360Browser 7.5") {
    // Starts from the default shape, adds TLS 1.1 and 1.0 to the versions and puts one more suite
    // at the end.
    ChromeShape s;
    s.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
    s.suites.push_back(0x000a);
    return Chrome(s);
  }
  if (key == "Firefox 120") return Firefox120();
  if (key == "Safari 16.0") {
    return Apple({G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                  0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
                 true);
  }
  // The suites are those of Safari 16.0 in the same order, plus six CBC suites with SHA-2 (c024,
  // c023, c028, c027, 003d, 003c), and certificate compression is left out.
  if (key == "iOS 14") {
    return Apple(
        {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009,
         0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
        false);
  }
  if (key == "Android 11") return Android11();
  return Fail(Errorf("tls: no hello for fingerprint %s", key));
}

}  // namespace harlix::component::tls

// BLAKE3 against reference digests (b3sum 1.2.0) of the input whose byte i
// is i mod 251, in all three modes, for lengths around the block (64) and
// chunk (1024) sizes and for inputs of many chunks, so every shape of the
// chunk tree is exercised.
#include "Harlix/transport/shadowsocks/blake3/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace harlix::transport::shadowsocks::blake3 {
namespace {

// Must stay exactly 32 characters long, because KeyBytes takes kKeySize bytes from it without
// checking the length.
constexpr std::string_view kKey = "whats the Elvish word for friend";
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// Writes the high nibble first and in lowercase, as the reference strings do, so digests can be
// compared as plain text.
std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The period 251 does not divide the block or chunk size, so neighbouring chunks differ: byte 0 is
// 0 but byte 1024 is 1024 - 4 * 251 = 20. Chunks taken in the wrong order would therefore change
// the digest.
std::vector<std::uint8_t> Input(size_t n) {
  std::vector<std::uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i % 251);
  return v;
}

// The span points into the string literal behind kKey, which lives as long as the program, so
// returning it is fine.
std::span<const std::uint8_t, kKeySize> KeyBytes() {
  return std::span<const std::uint8_t, kKeySize>(reinterpret_cast<const std::uint8_t*>(kKey.data()), kKeySize);
}

TEST(Blake3, WellKnownDigests) {
  // With no input Update does nothing, and Finalize compresses one zeroed block of length 0 that
  // is start, end and root at once.
  EXPECT_EQ(Hex(Hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const std::string abc = "abc";
  EXPECT_EQ(Hex(Hash(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, ReferenceDigestsInAllModes) {
  // `len` is the input length in bytes; each string holds the first 32 bytes of output for that
  // mode as 64 hex digits.
  struct Case {
    size_t len;
    const char *hash, *keyed, *derive;
  };
  // 1024 bytes still fit one chunk and need no parent node, while 1025 is the shortest input with
  // one. At 16384 bytes 15 chunks are pushed and the 16th stays open, so Finalize folds four
  // stacked subtrees (15 is binary 1111). A new length needs all three digests from the reference
  // tool.
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
       "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
       "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
       "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
      {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b",
       "bb1eb5d4afa793c1ebdd9fb08def6c36d10096986ae0cfe148cd101170ce37ae",
       "b6451e30b953c206e34644c6803724e9d2725e0893039cfc49584f991f451af3"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98",
       "ba8ced36f327700d213f120b1a207a3b8c04330528586f414d09f2f7d9ccb7e6",
       "a5c4a7053fa86b64746d4bb688d06ad1f02a18fce9afd3e818fefaa7126bf73e"},
      {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee",
       "c0a4edefa2d2accb9277c371ac12fcdbb52988a86edc54f0716e1591b4326e72",
       "51fd05c3c1cfbc8ed67d139ad76f5cf8236cd2acd26627a30c104dfd9d3ff8a8"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
       "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
       "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
       "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
       "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
       "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
       "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
       "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1",
       "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
       "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5",
       "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
       "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df191770",
       "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
       "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a",
       "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969",
       "befc660aea2f1718884cd8deb9902811d332f4fc4a38cf7c7300d597a081bfc0",
       "1e0d7f3db8c414c97c6307cbda6cd27ac3b030949da8e23be1a1a924ad2f25b9"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995",
       "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc",
       "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
       "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5",
       "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
      {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4",
       "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0d",
       "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e1"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
       "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419",
       "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
       "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7",
       "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"},
  };
  // EXPECT lets the remaining lengths run after a mismatch, and the streamed length tells which
  // case failed.
  for (const auto& c : cases) {
    const auto in = Input(c.len);
    EXPECT_EQ(Hex(Hash(in)), c.hash) << c.len;
    EXPECT_EQ(Hex(KeyedHash(KeyBytes(), in)), c.keyed) << c.len;
    std::uint8_t derived[32];
    DeriveKey(kContext, in, derived);
    EXPECT_EQ(Hex(derived), c.derive) << c.len;
    // Fed in uneven pieces the hasher gives the same digest.
    Hasher h;
    // The step goes 1, 4, 13, 40, 121, 364, 62 and so on, since 364 * 3 % 1031 + 1 = 62, so pieces
    // end at varying places inside blocks and chunks. The + 1 keeps it from reaching 0, which
    // would loop forever. `off` must advance by the old step before the new one is computed, or
    // bytes would be skipped. For length 0 Update is not called at all.
    for (size_t off = 0, step = 1; off < in.size(); off += step, step = step * 3 % 1031 + 1) {
      h.Update(std::span(in).subspan(off, std::min(step, in.size() - off)));
    }
    std::uint8_t out[32];
    h.Finalize(out);
    EXPECT_EQ(Hex(out), c.hash) << c.len;
  }
}

TEST(Blake3, ExtendedOutputContinuesTheDigest) {
  // b3sum -l 131 of the 102,400-byte input: several output blocks.
  const auto in = Input(102400);
  Hasher h;
  h.Update(in);
  // 131 bytes are two whole output blocks of 64 and 3 bytes of a third, so both the block counter
  // and the cut-off last copy are covered.
  std::uint8_t out[131];
  h.Finalize(out);
  EXPECT_EQ(Hex(out),
            "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816941a26d69c2605ebee"
            "5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f69131c23d611ce11ee4ab1ec2c009012d236648e"
            "77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e");
  // The default 32-byte digest must be a prefix of the longer output.
  EXPECT_EQ(Hex(std::span(out, 32)), Hex(Hash(in)));
}

// Random lengths up to 300 KB against the b3sum tool when it is installed.
TEST(Blake3, MatchesTheReferenceTool) {
  // The shell returns a nonzero status when it cannot find the command, and the test is then
  // skipped instead of failing.
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  // The process id keeps test processes running at the same time from overwriting each other's
  // input file.
  const auto dir = std::filesystem::temp_directory_path() / ("blake3_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The fixed seed gives the same lengths and bytes on every run, so a mismatch can be reproduced.
  std::mt19937 rng(20221);
  for (int round = 0; round < 6; ++round) {
    // Lengths run from 0 to 299999, so an empty input is possible too.
    std::vector<std::uint8_t> in(rng() % 300000);
    for (auto& b : in) b = std::uint8_t(rng());
    const auto file = dir / "in.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before b3sum reads it. Opening it again in the next round truncates the old content.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
    // The context contains spaces and so needs the quotes. It must match the string given to
    // DeriveKey below, since any difference yields another key. --no-names leaves just the digest
    // on the line.
    const std::string cmd = "b3sum --no-names --derive-key 'shadowsocks 2022 session subkey' " + file.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Has room for 64 hex digits, the newline and the terminator.
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
    ::pclose(p);
    std::uint8_t derived[32];
    DeriveKey("shadowsocks 2022 session subkey", in, derived);
    // Takes the first 64 characters only, which drops the newline that fgets keeps.
    EXPECT_EQ(Hex(derived), std::string(line, 64)) << in.size();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace harlix::transport::shadowsocks::blake3

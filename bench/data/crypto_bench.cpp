// Crypto throughput and container cost, each against a reference measured in the same run:
//   SOBER-128 keystream (ours, LibTomCrypt) vs ChaCha20 (OpenSSL EVP), MB/s;
//   HMAC-SHA-1 (ours, LibTomCrypt) vs HMAC-SHA-1 (OpenSSL EVP_MAC), MB/s;
//   loading a 100 KB document from its encrypted container vs from its plain file form.
#include <benchmark/benchmark.h>

#include "support/rate_report.h"
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "data/container/encrypted_container.h"
#include "data/crypto/crypto_lib.h"
#include "data/crypto/secure_random.h"
#include "data/vq_data.h"

namespace {

// Times a stream cipher, a MAC, and loading and saving a document of roughly 100 KB. The cipher
// and MAC loops process one block of this size per iteration and report bytes, while the document
// loops report documents. ContainerFixture builds one document and keeps it in plain and encrypted
// form together with the key, so both load loops read the same content. main collects the rates
// and prints them in pairs by benchmark name; saving to the container has no comparison line.
constexpr size_t kBlock = 64 * 1024;

void BM_Sober128(benchmark::State& state) {
  std::vector<uint8_t> buf(kBlock, 0);
  // Keyed once before the loop, like the ChaCha20 context, so key setup is not part of either
  // throughput.
  vq::TVqSober128 s(vq::SecureRandomBytes(32));
  for (auto _ : state) {
    s.Read(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Sober128);

void BM_EvpChaCha20(benchmark::State& state) {
  std::vector<uint8_t> buf(kBlock, 0);
  // EVP_chacha20 reads a 32-byte key and a 16-byte IV through bare pointers, so neither vector may
  // be shorter.
  std::vector<uint8_t> key = vq::SecureRandomBytes(32), iv = vq::SecureRandomBytes(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data());
  int len = 0;
  for (auto _ : state) {
    // Encrypts in place, and the context carries its position on from one call to the next. The
    // first pass over the zeros yields the bare keystream; later passes encrypt the previous
    // output.
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_EvpChaCha20);

void BM_HMACSha1(benchmark::State& state) {
  std::vector<uint8_t> buf = vq::SecureRandomBytes(kBlock), key = vq::SecureRandomBytes(32);
  vq::TVqHMAC20 out;
  for (auto _ : state) {
    vq::TVqHMAC::Process(key.data(), 32, buf.data(), buf.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_HMACSha1);

void BM_EvpHMACSha1(benchmark::State& state) {
  std::vector<uint8_t> buf = vq::SecureRandomBytes(kBlock), key = vq::SecureRandomBytes(32);
  // Fetched once outside the loop, because looking up an algorithm is slow and is not part of
  // computing a MAC.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA1";
  // The parameter array points at digest instead of copying it, so digest must live as long as the
  // init calls use it. The length 0 makes OpenSSL measure the string, and the end marker closes
  // the array.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  unsigned char out[20];
  size_t outlen = 0;
  for (auto _ : state) {
    // A new context and key for each MAC, to match TVqHMAC::Process, which is given the key with
    // each call.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, buf.data(), buf.size());
    EVP_MAC_final(ctx, out, &outlen, sizeof out);
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_EvpHMACSha1);

// A document of about 100 KB: settings-like items plus raw blobs.
vq::IVqDataPtr Document100K() {
  vq::IVqDataPtr d = vq::CreateVqData();
  // Token text and blobs alone give 150 × (152 + 300) = 67,800 characters and bytes. IDs, flags,
  // names and the format's own overhead come on top.
  for (int i = 0; i < 150; ++i) {
    vq::IVqDataPtr dev = d->WriteVqData("Device" + std::to_string(i));
    dev->WriteText("Token", std::string(152, 'a' + i % 26));
    dev->WriteGUID("ID", vq::CreateGUID());
    dev->WriteInteger("Flags", i);
    dev->WriteRawData("Blob", vq::SecureRandomBytes(300));
  }
  return d;
}

// Generates one 2048-bit RSA key pair and saves the same document both ways, so the load
// benchmarks differ in the form they read and not in its content.
struct ContainerFixture {
  ContainerFixture() {
    vq::TVqRSA rsa(false);
    rsa.GenerateKeyBits(2048);
    key = vq::TVqCrypKey{rsa.GetPublicKey(), rsa.GetPrivateKey()};
    vq::IVqDataPtr doc = Document100K();
    plain = doc->SaveToBytes();
    sealed = vq::SaveToEncryptedBytes(*doc, key);
  }
  vq::TVqCrypKey key;
  std::vector<uint8_t> plain, sealed;
};
ContainerFixture& Fixture() {
  // Built on first use and then shared. The benchmarks call Fixture before their loops, which
  // keeps the slow key generation out of the timings.
  static ContainerFixture f;
  return f;
}

void BM_ContainerLoad100K(benchmark::State& state) {
  auto& f = Fixture();
  // Shows the real size of the plain form beside the result, since the 100 KB in the names is
  // approximate.
  state.counters["doc_bytes"] = static_cast<double>(f.plain.size());
  for (auto _ : state) {
    // Each load starts with a new document. Creating and releasing it is timed here and in the
    // plain load alike.
    vq::IVqDataPtr d = vq::CreateVqData();
    vq::LoadFromEncryptedBytes(*d, f.sealed, f.key);
    benchmark::DoNotOptimize(d.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainerLoad100K);

void BM_PlainLoad100K(benchmark::State& state) {
  auto& f = Fixture();
  for (auto _ : state) {
    vq::IVqDataPtr d = vq::CreateVqData();
    d->LoadFromBytes(f.plain);
    benchmark::DoNotOptimize(d.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLoad100K);

void BM_ContainerSave100K(benchmark::State& state) {
  auto& f = Fixture();
  vq::IVqDataPtr d = vq::CreateVqData();
  d->LoadFromBytes(f.plain);
  for (auto _ : state) benchmark::DoNotOptimize(vq::SaveToEncryptedBytes(*d, f.key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainerSave100K);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vq::bench::RateCollector c;
  benchmark::RunSpecifiedBenchmarks(&c);
  // The factor 1e-6 turns bytes per second into MB of 1,000,000 bytes.
  vq::bench::PrintRateComparison(c, "SOBER-128 keystream MB/s (vs OpenSSL ChaCha20)", "BM_Sober128", "BM_EvpChaCha20",
                                 1e-6);
  vq::bench::PrintRateComparison(c, "HMAC-SHA-1 MB/s (vs OpenSSL EVP_MAC)", "BM_HMACSha1", "BM_EvpHMACSha1", 1e-6);
  // A command-line filter may leave out either benchmark, and the times below divide by both
  // rates. For example, 500 loads per second become 1e3 / 500 = 2 ms.
  if (c.Has("BM_ContainerLoad100K") && c.Has("BM_PlainLoad100K")) {
    vq::bench::PrintComparison("100 KB document load ms (encrypted container vs plain stream form)",
                               1e3 / c.Rate("BM_ContainerLoad100K"), 1e3 / c.Rate("BM_PlainLoad100K"), false, "%.3f");
  }
  benchmark::Shutdown();
  return 0;
}

/*
 * Exercises the encrypted document container from both ends, through files, streams and byte
 * arrays. A document is saved with a key pair from the fixture, then loaded back and compared by
 * its SaveToBytes form, or damaged first and passed through ExpectRejected. HandMade writes the
 * same layout field by field, which lets a test vary the padding and payload while the MAC stays
 * valid. Tests within a process share the key pairs, which are handed out as const references.
 */
#include "data/container/encrypted_container.h"

#include <gtest/gtest.h>

#include "../crypto/crypto_test_util.h"
#include "core/file_stream.h"
#include "core/stream.h"
#include "data/crypto/crypto_lib.h"
#include "data/crypto/secure_random.h"
#include "data/crypto/vq_crypto.h"
#include "data/vq_data.h"

namespace vq {
namespace {

using namespace testing_crypto;

TVqCrypKey MakePair(int bits) {
  // The false argument gives this object a key of its own, not the one that TVqRSA(true) borrows,
  // so GenerateKeyBits does not replace a shared key.
  TVqRSA rsa(false);
  rsa.GenerateKeyBits(bits);
  return TVqCrypKey{rsa.GetPublicKey(), rsa.GetPrivateKey()};
}

IVqDataPtr SampleDocument() {
  IVqDataPtr d = CreateVqData();
  d->WriteString("Name", "Local configuration");
  d->WriteInteger("Port", 53560);
  d->WriteGUID("ID", StringToGUID("{10000000-1000-1000-1000-200000000000}"));
  d->WriteVqData("Nested")->WriteText("Text", "ünïcode");
  // The random bytes make each call's document different, so a test must keep one document and
  // compare against that, not against a second call.
  std::vector<uint8_t> raw = SecureRandomBytes(300);
  d->WriteRawData("Raw", raw);
  return d;
}

// Demands one and the same message whatever the cause, so the error does not tell which check
// failed. An unrelated exception type is not caught here and fails the test through gtest.
void ExpectRejected(const std::function<void()>& load) {
  try {
    load();
    ADD_FAILURE() << "loaded";
  } catch (const EVqDataException& e) {
    EXPECT_STREQ(e.what(), "Error loading encrypted file.");
  }
}

// Key pairs made when a test first needs them: each test runs in a process of its own, and a
// 2048-bit pair takes seconds under the sanitizers, so only the test that needs it makes it.
class ContainerTest : public ::testing::Test {
 protected:
  static const TVqCrypKey& Big() {
    static const TVqCrypKey pair = MakePair(2048);
    return pair;
  }
  static const TVqCrypKey& Small() {
    static const TVqCrypKey pair = MakePair(1024);
    return pair;
  }
};

TEST_F(ContainerTest, SavesAndLoadsBackThroughFilesAndStreams) {
  TempDir dir;
  IVqDataPtr doc = SampleDocument();
  const std::string file = dir.file("doc.vqe");
  SaveToEncryptedFile(*doc, file, Big());
  // K is 256 here. The 4204 is 8 leading bytes, a 4-byte key length, 2 + 4 + 2 bytes of length
  // fields in the body and 4 + 20 for the MAC, 44 in sum, plus 4160 bytes of padding.
  EXPECT_EQ(std::filesystem::file_size(file), 256 + doc->SaveToBytes().size() + 4204);
  IVqDataPtr back = CreateVqDataFromEncryptedFile(file, Big());
  EXPECT_EQ(back->SaveToBytes(), doc->SaveToBytes());

  // A container in the middle of a stream: the stream is left just after it.
  std::vector<uint8_t> buf = SaveToEncryptedBytes(*doc, Big());
  const size_t container_size = buf.size();
  buf.insert(buf.begin(), {1, 2, 3});
  buf.insert(buf.end(), {9, 9});
  // Built after the last insert, because an insert may move the storage of buf and leave an
  // earlier pointer dangling.
  TVqStaticBufferStream stream(static_cast<const void*>(buf.data()), buf.size());
  stream.SetPosition(3);
  IVqDataPtr from_stream = CreateVqData();
  LoadFromEncryptedStream(*from_stream, stream, Big());
  EXPECT_EQ(stream.GetPosition(), static_cast<int64_t>(3 + container_size));
  EXPECT_EQ(from_stream->SaveToBytes(), doc->SaveToBytes());

  // The size rule: K + L + 4204, so the empty document (one byte) gives K + 4205.
  EXPECT_EQ(SaveToEncryptedBytes(*CreateVqData(), Big()).size(), 256u + 4205u);
  EXPECT_EQ(SaveToEncryptedBytes(*CreateVqData(), Small()).size(), 128u + 4205u);
}

TEST_F(ContainerTest, TwoSavesDifferEverywhereAndBothLoad) {
  IVqDataPtr doc = SampleDocument();
  auto a = SaveToEncryptedBytes(*doc, Small());
  auto b = SaveToEncryptedBytes(*doc, Small());
  ASSERT_EQ(a.size(), b.size());
  size_t same = 0;
  // Skips the 12 header bytes, which are alike in both, and the last 24, where the MAC length
  // repeats. Random bytes agree once in 256 on average, so a limit of one in 64 leaves a fourfold
  // margin.
  for (size_t i = 12; i + 24 < a.size(); ++i) same += a[i] == b[i];
  EXPECT_LT(same, a.size() / 64);  // chance agreements only
  for (const auto& bytes : {a, b}) {
    IVqDataPtr back = CreateVqData();
    LoadFromEncryptedBytes(*back, bytes, Small());
    EXPECT_EQ(back->SaveToBytes(), doc->SaveToBytes());
  }
}

TEST_F(ContainerTest, FlippingAnySingleByteIsRejectedAndLeavesTheTargetAlone) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteString("A", "b");
  const std::vector<uint8_t> good = SaveToEncryptedBytes(*doc, Small());
  IVqDataPtr target = SampleDocument();
  const std::vector<uint8_t> before = target->SaveToBytes();
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
    ExpectRejected([&] { LoadFromEncryptedBytes(*target, bad, Small()); });
    if (HasFailure()) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  }
  // Damage has to be noticed before the target is touched. An authentic container with an
  // unparsable payload is different: that one empties the target.
  EXPECT_EQ(target->SaveToBytes(), before);
}

TEST_F(ContainerTest, TruncationsWrongKeysAndWrongHeaders) {
  IVqDataPtr doc = SampleDocument();
  const std::vector<uint8_t> good = SaveToEncryptedBytes(*doc, Small());
  IVqDataPtr target = CreateVqData();
  // Steps by one below 300, which covers the 12-byte header, the 128-byte wrapped key and the
  // start of the body. The later stride of 97 can miss the longest truncation, so that one is
  // checked separately.
  for (size_t len = 0; len < good.size(); len += (len < 300 ? 1 : 97)) {
    ExpectRejected([&] { LoadFromEncryptedBytes(*target, std::span(good.data(), len), Small()); });
  }
  ExpectRejected([&] { LoadFromEncryptedBytes(*target, std::span(good.data(), good.size() - 1), Small()); });
  // Another pair's private key.
  ExpectRejected([&] { LoadFromEncryptedBytes(*target, good, MakePair(1024)); });
  // A writer-only key set cannot read.
  ExpectRejected([&] { LoadFromEncryptedBytes(*target, good, TVqCrypKey{Small().FPublic, {}}); });
  // A key length beyond the file.
  std::vector<uint8_t> bad = good;
  // Bytes 8 to 11 hold the key length, low byte first, so it becomes 0x7FFFFFFF, the largest
  // signed 32-bit value; adding an offset to it in that type would overflow.
  bad[8] = 0xFF;
  bad[9] = 0xFF;
  bad[10] = 0xFF;
  bad[11] = 0x7F;
  ExpectRejected([&] { LoadFromEncryptedBytes(*target, bad, Small()); });
  // Garbage that starts right.
  std::vector<uint8_t> junk = {'E', 'V', 'q', 'D', 1, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
  ExpectRejected([&] { LoadFromEncryptedBytes(*target, junk, Small()); });
}

// Builds a container by hand, for layouts the writer never makes.
std::vector<uint8_t> HandMade(const std::vector<uint8_t>& payload, uint16_t prefix, uint16_t suffix,
                              const TVqCrypKey& key) {
  // The 256 counts bits: the MAC below is keyed with the same key as 32 bytes.
  TVqEncryptor enc(uint16_t{256});
  enc.SetRSAPublicKey(key.FPublic);
  std::vector<uint8_t> body;
  auto le = [&body](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(prefix, 2);
  body.resize(body.size() + prefix, 0x11);
  le(payload.size(), 4);
  body.insert(body.end(), payload.begin(), payload.end());
  le(suffix, 2);
  body.insert(body.end(), suffix, 0x22);
  TVqHMAC20 mac;
  // The MAC covers the plain body, so it must be taken before EncryptData, which overwrites body
  // in place.
  TVqHMAC::Process(enc.Key().data(), 32, body.data(), body.size(), mac);
  enc.EncryptData(body.data(), body.size());
  std::vector<uint8_t> out = {'E', 'V', 'q', 'D', 1, 0, 0, 0};
  const auto& wrapped = enc.GetCryptedKey();
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(wrapped.size() >> (8 * i)));
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), {20, 0, 0, 0});
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

TEST_F(ContainerTest, UnusualPaddingSplitsStillLoadButUnparsableDocumentsDoNot) {
  IVqDataPtr doc = SampleDocument();
  const std::vector<uint8_t> stream_form = doc->SaveToBytes();
  // The padding totals are 0, 5010 and 6000 instead of the writer's 4160, so the reader must
  // follow the length fields and not assume a fixed total.
  for (auto [p, s] : {std::pair<uint16_t, uint16_t>{0, 0}, {10, 5000}, {3000, 3000}}) {
    IVqDataPtr back = CreateVqData();
    LoadFromEncryptedBytes(*back, HandMade(stream_form, p, s, Small()), Small());
    EXPECT_EQ(back->SaveToBytes(), stream_form);
  }
  // Authentic but not a document: rejected, and the target is left empty.
  IVqDataPtr target = SampleDocument();
  // The padding adds up to the usual 4160 and the MAC matches, which leaves the three payload
  // bytes as the reason for the rejection.
  ExpectRejected([&] { LoadFromEncryptedBytes(*target, HandMade({0xEE, 0xEE, 0xEE}, 64, 4096, Small()), Small()); });
  EXPECT_EQ(target->GetCount(), 0);
}

TEST_F(ContainerTest, MissingFileGivesTheFileError) {
  TempDir dir;
  IVqDataPtr target = CreateVqData();
  EXPECT_THROW(LoadFromEncryptedFile(*target, dir.file("missing.vqe"), Small()), EFOpenError);
}

TEST_F(ContainerTest, ToolsLoadWithAKeyFile) {
  TempDir dir;
  // The key file is the bytes of FPrivate as they are, with no header or text encoding around
  // them.
  WriteFile(dir.file("k.key"), Small().FPrivate);
  IVqDataPtr doc = SampleDocument();
  SaveToEncryptedFile(*doc, dir.file("d.vqe"), Small());
  EXPECT_EQ(LoadEncryptedFileWithKeyFile(dir.file("d.vqe"), dir.file("k.key"))->SaveToBytes(), doc->SaveToBytes());
}

}  // namespace
}  // namespace vq

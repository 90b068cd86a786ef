/*
 * Covers both ends of a compressed call: the client marks its request with the methods it accepts,
 * then swaps a compressed reply for the inflated document. Replies are built here with zlib
 * itself, so the decompression is checked against independent output. Failures must raise
 * EVqSysUtils, and a refused oversized reply must leave the caller's pointer as it was.
 */
#include "data/compressed_reply.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/sys_utils.h"
#include "data/vq_data.h"

namespace vq {
namespace {

// A reply as a server sends it compressed: the real document deflated into "Data".
IVqDataPtr CompressedReply(const std::vector<uint8_t>& inner) {
  // On input size is the buffer's capacity; compress overwrites it with the real length, to which
  // the buffer is then cut.
  uLongf size = compressBound(inner.size());
  std::vector<uint8_t> packed(size);
  EXPECT_EQ(compress(packed.data(), &size, inner.data(), inner.size()), Z_OK);
  packed.resize(size);
  IVqDataPtr reply = CreateVqData();
  reply->WriteString("__Compression", "ZLib");
  reply->WriteRawData("Data", packed.data(), packed.size());
  return reply;
}

TEST(CompressedCallTest, RequestMarkingAndSuppression) {
  IVqDataPtr request;
  // An empty pointer is passed on purpose: marking creates the request document. Under suppression
  // it stays empty.
  ClientSetCompressionForRequest(request);
  ASSERT_TRUE(request);
  IVqDataPtr list = request->ReadVqData("__Compressions");
  ASSERT_EQ(list->GetCount(), 1);
  EXPECT_EQ(list->ReadString(0), "ZLib");

  SetClientCompressionSuppressed(true);
  IVqDataPtr other;
  ClientSetCompressionForRequest(other);
  EXPECT_FALSE(other);
  SetClientCompressionSuppressed(false);
}

TEST(CompressedCallTest, ReplyIsInflatedWithinTheCap) {
  IVqDataPtr inner = CreateVqData();
  inner->WriteString("Camera", std::string(100000, 'c'));
  inner->WriteInteger("Count", 3);
  IVqDataPtr reply = CompressedReply(inner->SaveToBytes());
  IVqDataPtr plain = reply;
  ClientDecompressResponse(reply);
  EXPECT_EQ(reply->ReadInteger("Count", 0), 3);
  EXPECT_EQ(reply->ReadString("Camera").size(), 100000u);

  IVqDataPtr untouched = CreateVqData();
  untouched->WriteInteger("X", 1);
  IVqDataPtr before = untouched;
  ClientDecompressResponse(untouched);
  // Compares pointers, so an uncompressed reply must remain the very same document.
  EXPECT_EQ(untouched, before);

  // A small reply that would inflate past the cap is refused and left as it was.
  IVqDataPtr bomb = CompressedReply(std::vector<uint8_t>(2u << 20, 0));
  IVqDataPtr bomb_before = bomb;
  // The 2 MiB of zeros pack into a few kilobytes, so only the inflated size can exceed the 1 MiB
  // cap.
  EXPECT_THROW(ClientDecompressResponse(bomb, 1u << 20), EVqSysUtils);
  EXPECT_EQ(bomb, bomb_before);

  IVqDataPtr damaged = CompressedReply(inner->SaveToBytes());
  // The first two bytes are a valid zlib header; the 0xff after them selects a reserved deflate
  // block type, so inflating fails in the data.
  damaged->WriteRawData("Data", "\x78\x9c\xff\xff\xff", 5);
  EXPECT_THROW(ClientDecompressResponse(damaged), EVqSysUtils);
  IVqDataPtr cut = CompressedReply(inner->SaveToBytes());
  std::vector<uint8_t> head(20);
  {
    uLongf size = compressBound(100);
    std::vector<uint8_t> packed(size);
    std::vector<uint8_t> src(100, 'a');
    compress(packed.data(), &size, src.data(), src.size());
    // Half of a valid stream lacks its end and checksum, so running out of input must count as an
    // error.
    head.assign(packed.begin(), packed.begin() + static_cast<long>(size / 2));
  }
  cut->WriteRawData("Data", head.data(), head.size());
  EXPECT_THROW(ClientDecompressResponse(cut), EVqSysUtils);
}

}  // namespace
}  // namespace vq

// The branding set: a file signed at run time with a key pair made by the test loads; one
// signed by another key, or changed after signing, is refused; the company-name rules; the
// list edits with the picture resolution check; and a renderer that shows the set's pictures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_library/drawing/branding.h"
#include "client_library/render/image_decode.h"
#include "support/render_host.h"

namespace vq {
namespace {

// Both halves are PEM text: the tests pass Private to MakeSignedBrandingFile and Public to the
// handler's constructor.
struct KeyPair {
  std::string Private, Public;
};

// Encodes one half of the key through an in-memory BIO, so no key ever reaches the disk. The null
// cipher and password arguments leave the private half unencrypted, so reading it back needs no
// passphrase.
std::string Pem(EVP_PKEY* key, bool is_private) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (is_private)
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // data points into the BIO's own buffer and is not zero-terminated, so the string is built from
  // pointer and length, before BIO_free releases that buffer.
  const long n = BIO_get_mem_data(bio, &data);
  std::string s(data, size_t(n));
  BIO_free(bio);
  return s;
}

// Generates a fresh Ed25519 pair on each call, so two calls give two unrelated signers. The checks
// are EXPECT because gtest's ASSERT macros can only return from a void function.
KeyPair MakeKeyPair() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // Must start as null: EVP_PKEY_keygen allocates the key itself in that case, and this function
  // then owns it until EVP_PKEY_free.
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  EVP_PKEY_CTX_free(ctx);
  KeyPair k{Pem(key, true), Pem(key, false)};
  EVP_PKEY_free(key);
  return k;
}

// Gives each test its own scratch directory, with helpers that write files into it and build a
// small branding set from them.
class DrawingBrandingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the binary apart, and the test name keeps the tests of
    // one run apart.
    Dir = std::filesystem::temp_directory_path() /
          ("branding_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Creates Data and Display in one go; the company logo test writes into Display without
    // creating it.
    std::filesystem::create_directories(Dir / "Data" / "Display");
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  // The stream is a temporary, closed at the end of its statement, so the bytes are on disk before
  // the path is returned. Writing a name again replaces the earlier file.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (Dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  std::vector<uint8_t> Png(int32_t w, int32_t h) {
    const std::string s = EncodePng(testing::SolidBitmap(w, h, 0xFF336699u));
    return {s.begin(), s.end()};
  }
  // Builds the tree through the handler's own edit calls, with one entry of each kind: text,
  // colour, picture and sound. The expected names, sizes and bytes in the tests below come from
  // here, so a change here must be carried over to them.
  IVqDataPtr Set() {
    TVqClientOEMHandler h(CreateVqData(), false, (Dir / "Data").string());
    h.AddText("CompanyName", "Acme Vision");
    h.AddColor("Splitter", 0x00112233u);
    h.AddPicture("CompanyHeader32", Write("header.png", Png(8, 4)));
    h.AddSound("Alarm", Write("alarm.wav", {1, 2, 3}));
    return h.SaveToVqData();
  }
  std::filesystem::path Dir;
};

TEST_F(DrawingBrandingFiles, SignedFileLoadsAndOtherKeysAreRefused) {
  const KeyPair ours = MakeKeyPair(), theirs = MakeKeyPair();
  // Signed with our private half; the same file is then opened with three different public keys,
  // so the key is the only thing that varies.
  const std::string file = Write("ClientData.vqe", MakeSignedBrandingFile(Set(), ours.Private));
  TVqClientOEMHandler h(file, false, ours.Public, (Dir / "Data").string());
  EXPECT_EQ(h.GetText("CompanyName"), "Acme Vision");
  EXPECT_EQ(h.GetColor("Splitter"), 0x00112233u);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(h.GetPicture("CompanyHeader32"), nullptr);
  EXPECT_EQ(h.GetPicture("CompanyHeader32")->Resolution(), (std::pair<int32_t, int32_t>{8, 4}));
  ASSERT_NE(h.GetSoundStream("Alarm"), nullptr);
  EXPECT_EQ(*h.GetSoundStream("Alarm"), (std::vector<uint8_t>{1, 2, 3}));

  EXPECT_THROW(TVqClientOEMHandler(file, false, theirs.Public, (Dir / "Data").string()), EVqBranding);
  // The reverse case: the file is properly signed, but by the other pair, so a valid signature
  // alone must not be enough.
  const std::string forged = Write("forged.vqe", MakeSignedBrandingFile(Set(), theirs.Private));
  EXPECT_THROW(TVqClientOEMHandler(forged, false, ours.Public, (Dir / "Data").string()), EVqBranding);
  // The shipped key verifies nothing signed here: its private half is not in the repository.
  EXPECT_THROW(TVqClientOEMHandler(file, false, kDefaultBrandingPublicKey, (Dir / "Data").string()), EVqBranding);

  std::vector<uint8_t> bytes = MakeSignedBrandingFile(Set(), ours.Private);
  // Flips a single bit in the middle and keeps the length, so the refusal can't come from a size
  // check.
  bytes[bytes.size() / 2] ^= 0x01;
  EXPECT_THROW(TVqClientOEMHandler(Write("changed.vqe", bytes), false, ours.Public, (Dir / "Data").string()),
               EVqBranding);
  // Four bytes are fewer than the 64 of an Ed25519 signature, so this covers input too short to
  // take apart.
  EXPECT_THROW(TVqClientOEMHandler(Write("junk.vqe", {1, 2, 3, 4}), false, ours.Public, (Dir / "Data").string()),
               EVqBranding);
  // A public key can't sign: the call has to throw instead of returning a file without a usable
  // signature.
  EXPECT_THROW(MakeSignedBrandingFile(Set(), ours.Public), EVqBranding);
}

// A file that doesn't exist is not an error, unlike one that fails verification: the constructor
// doesn't throw, the lists are empty and product names pass through unchanged.
TEST_F(DrawingBrandingFiles, MissingFileIsAnEmptySetThatKeepsTheProductName) {
  TVqClientOEMHandler h((Dir / "none.vqe").string(), false, kDefaultBrandingPublicKey, (Dir / "Data").string());
  EXPECT_EQ(h.GetTextCount(), 0);
  EXPECT_FALSE(h.IsOEM());
  EXPECT_EQ(h.ReplaceCompanyName("Corvane Gateway"), "Corvane Gateway");
}

TEST_F(DrawingBrandingFiles, CompanyNameRules) {
  struct Case {
    const char* Company;
    bool OEM;
    const char* Replaced;
  };
  // An empty name and a name beginning with the product's own company both count as not OEM and
  // leave the text alone. With "Acme" both occurrences in the sentence are replaced, not just the
  // first.
  const Case cases[] = {{"", false, "Corvane Gateway by Corvane"},
                        {"Corvane Ltd", false, "Corvane Gateway by Corvane"},
                        {"Acme", true, "Acme Gateway by Acme"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Company);
    TVqClientOEMHandler h(CreateVqData(), false, (Dir / "Data").string());
    h.AddText("CompanyName", c.Company);
    EXPECT_EQ(h.IsOEM(), c.OEM);
    EXPECT_EQ(h.ReplaceCompanyName("Corvane Gateway by Corvane"), c.Replaced);
  }
}

TEST_F(DrawingBrandingFiles, EditsAndTheResolutionCheck) {
  // Starts with one text, one colour, one picture and one sound from Set(); the counts and indices
  // below build on that.
  TVqClientOEMHandler h(Set(), false, (Dir / "Data").string());
  h.AddText("Second", "b");
  // Changing a name that isn't there adds nothing, so the count below is 2: the original text and
  // "Second".
  h.ChangeText("Missing", "X", "x");
  // The arguments are the current name, the new name and the new value. The entry is renamed in
  // place and stays at index 0.
  h.ChangeText("CompanyName", "Company", "Acme");
  EXPECT_EQ(h.GetTextName(0), "Company");
  EXPECT_EQ(h.GetTextCount(), 2);
  // With one picture the only valid index is 0, so -1 and 1 probe just outside both ends and must
  // remove nothing.
  h.RemovePictureByIndex(-1);
  h.RemovePictureByIndex(1);
  EXPECT_EQ(h.GetPictureCount(), 1);
  h.SetPictureResCheck("CompanyHeader32", true);
  std::string refusal;
  // The entry's own check flag and the true argument together enforce the size: 16 x 16 against
  // the stored 8 x 4 is refused, the message names the stored size, and the old picture stays.
  EXPECT_FALSE(h.ChangePicture("CompanyHeader32", Write("big.png", Png(16, 16)), true, &refusal));
  EXPECT_EQ(refusal, "Replace denied! You must set the same resolution image. (8x4)");
  EXPECT_EQ(h.GetPicture("CompanyHeader32")->Resolution(), (std::pair<int32_t, int32_t>{8, 4}));
  // Passing false skips the check although the entry's flag is still on. The picture is replaced,
  // and the flag survives the replacement.
  EXPECT_TRUE(h.ChangePicture("CompanyHeader32", Write("big.png", Png(16, 16)), false));
  EXPECT_EQ(h.GetPicture("CompanyHeader32")->Resolution(), (std::pair<int32_t, int32_t>{16, 16}));
  EXPECT_TRUE(h.GetPictureResCheck("CompanyHeader32"));
  // Each colour's previous value stays readable under its name with "Old" in front: Splitter
  // becomes 0x00ABCDEF while OldSplitter gives 0x00112233.
  h.ClearColors(0x00ABCDEFu);
  EXPECT_EQ(h.GetColor("OldSplitter"), 0x00112233u);
  EXPECT_EQ(h.GetColor("Splitter"), 0x00ABCDEFu);

  h.AddSound("Chime", Write("chime.wav", {4, 5}));
  h.ChangeSound("Alarm", Write("louder.wav", {7, 8, 9, 10}));
  h.ChangeSound("Chime", (Dir / "no such file.wav").string());
  // The file exists here, so only the unknown name can be what stops the change.
  h.ChangeSound("Missing", Write("other.wav", {1}));
  EXPECT_EQ(h.GetSoundName(0), "Alarm") << "a changed sound keeps its place";
  EXPECT_EQ(*h.GetSoundStream("Alarm"), (std::vector<uint8_t>{7, 8, 9, 10}));
  EXPECT_EQ(*h.GetSoundStream("Chime"), (std::vector<uint8_t>{4, 5})) << "a missing file changes nothing";
  EXPECT_EQ(h.GetSoundCount(), 2) << "a missing name adds nothing";
}

TEST_F(DrawingBrandingFiles, CompanyLogoComesFromTheDisplayFolder) {
  // The picture on disk is 5 x 7 and the stored one 2 x 2, so their bytes differ and the final
  // comparison shows which was used. The disk file holds PNG data under a .jpg name; the expected
  // extension follows the file name.
  const std::vector<uint8_t> logo = Png(5, 7);
  std::ofstream(Dir / "Data" / "Display" / "CompanyLogo.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(logo.data()), std::streamsize(logo.size()));
  // The entry is written straight into the tree, so its stored extension and bytes are known
  // exactly; the handler must prefer the file in Display over both.
  IVqDataPtr set = CreateVqData();
  IVqDataPtr pic = set->WriteVqData("Pictures")->AddVqData();
  pic->WriteString("Name", "CompanyLogo");
  pic->WriteText("Extension", ".png");
  const std::vector<uint8_t> stored = Png(2, 2);
  pic->WriteRawData("Data", stored);
  TVqClientOEMHandler h(set, false, (Dir / "Data").string());
  ASSERT_NE(h.GetPicture("CompanyLogo"), nullptr);
  EXPECT_EQ(h.GetPicture("CompanyLogo")->Extension(), ".jpg");
  EXPECT_EQ(*h.GetPicture("CompanyLogo")->Stream(), logo);
}

// A header's leading bytes, zero-filled to its full size. Built in place: growing a vector made
// from a braced list trips a false array-bounds warning in GCC 12's optimiser.
std::vector<uint8_t> Header(std::initializer_list<uint8_t> lead, size_t size) {
  std::vector<uint8_t> b(size, 0);
  // lead must not be longer than size, or the copy runs past the end of the vector.
  std::copy(lead.begin(), lead.end(), b.begin());
  return b;
}

// A 2 x 1 bitmap: blue, then red.
std::vector<uint8_t> TinyBmp() {
  std::vector<uint8_t> b = Header({'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 1, 0,
                                   0, 0, 1, 0, 24, 0},
                                  54);
  // Pixels are stored blue, green, red, and a bitmap row is padded to a multiple of four bytes,
  // hence two zeros after the six colour bytes.
  for (uint8_t v : {0xFF, 0, 0, 0, 0, 0xFF, 0, 0}) b.push_back(v);
  return b;
}

// A 1 x 1 icon of 32 bits, half-transparent blue.
std::vector<uint8_t> TinyIcon() {
  std::vector<uint8_t> b = Header({0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0,
                                   40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0},
                                  22 + 40);
  // The pixel is blue, green, red, alpha; the last four bytes are the icon's mask row, padded like
  // a bitmap row.
  for (uint8_t v : {0xFF, 0, 0, 0x80, 0, 0, 0, 0}) b.push_back(v);
  return b;
}

// A 4 x 2 DDS texture of one red DXT1 block (its texture is 4 x 2 too).
std::vector<uint8_t> TinyDds() {
  // Padded to 76 bytes so that the bytes appended next land at their fixed offset in the header.
  std::vector<uint8_t> b = Header({'D', 'D', 'S', ' ', 124, 0, 0, 0, 7, 0x10, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0}, 76);
  // The letters are cast to int because a braced list in a range-for needs one common element
  // type.
  for (uint8_t v : {32, 0, 0, 0, 4, 0, 0, 0, int('D'), int('X'), int('T'), int('1')}) b.push_back(uint8_t(v));
  // Fills the header up to 128 bytes; the block has to begin exactly there.
  b.resize(128, 0);
  // Both end colours of the block are the same red and all indices are zero, so each pixel decodes
  // to red.
  for (uint8_t v : {0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0}) b.push_back(v);
  return b;
}

TEST_F(DrawingBrandingFiles, PicturesDecodeByTheirExtension) {
  struct Case {
    const char* File;
    std::vector<uint8_t> Bytes;
    // Passed to the handler's constructor: with it set, icons and textures get a bitmap too.
    bool Force;
    std::pair<int32_t, int32_t> Resolution;
    bool HasBitmap, HasIcon;
    uint32_t FirstPixel;  // of the bitmap, when there is one
  };
  // In the forced icon row, blue at alpha 0x80 over white leaves 255 - 128 = 127 = 0x7F in red and
  // green and 255 in blue, giving 0xFF7F7FFF. The p.gif row holds valid bitmap bytes, which shows
  // that the extension chooses the decoder, not the content.
  const Case cases[] = {
      {"p.bmp", TinyBmp(), false, {2, 1}, true, false, 0xFF0000FFu},
      {"p.BMP", TinyBmp(), true, {2, 1}, true, false, 0xFF0000FFu},
      {"p.ico", TinyIcon(), false, {1, 1}, false, true, 0},
      // Forced, the icon is drawn over a white bitmap.
      {"p.ico", TinyIcon(), true, {1, 1}, true, true, 0xFF7F7FFFu},
      {"p.dds", TinyDds(), false, {4, 2}, false, false, 0},
      {"p.dds", TinyDds(), true, {4, 2}, true, false, 0xFFFF0000u},
      {"damaged.bmp", {'B', 'M', 1, 2, 3}, true, {0, 0}, false, false, 0},
      {"damaged.dds", {'D', 'D', 'S', ' '}, false, {0, 0}, false, false, 0},
      {"p.gif", TinyBmp(), true, {0, 0}, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.File) + (c.Force ? " forced" : ""));
    TVqClientOEMHandler h(CreateVqData(), c.Force, (Dir / "Data").string());
    h.AddPicture("Logo", Write(c.File, c.Bytes));
    const TVqClientOEMHandler::TVqPicture* p = h.GetPicture("Logo");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Resolution(), c.Resolution);
    EXPECT_EQ(p->Bitmap() != nullptr, c.HasBitmap);
    EXPECT_EQ(p->Icon() != nullptr, c.HasIcon);
    ASSERT_NE(p->Stream(), nullptr);  // the bytes stay, decoded or not
    EXPECT_EQ(*p->Stream(), c.Bytes);
    // The EXPECT on Bitmap() above doesn't stop the test when it fails, so the pointer is tested
    // again before use.
    if (c.HasBitmap && p->Bitmap()) {
      EXPECT_EQ(p->Bitmap()->Pixel(0, 0), c.FirstPixel);
    }
  }
}

// A renderer made with the set's picture source shows the set's pictures, whatever format they
// are stored in: the company logo (a 2 x 1 bitmap, blue then red) drawn by the renderer over a
// rectangle, an icon with its transparency, a PNG as stored; a name the set lacks has none.
TEST_F(DrawingBrandingFiles, ARendererShowsTheSetsPictures) {
  // Made without forcing bitmaps, so the source has to cope with an icon and a texture that carry
  // no decoded bitmap.
  auto set = std::make_shared<TVqClientOEMHandler>(CreateVqData(), false, (Dir / "Data").string());
  set->AddPicture("CompanyLogo", Write("logo.bmp", TinyBmp()));
  set->AddPicture("EPTZIcon", Write("eptz.ico", TinyIcon()));
  set->AddPicture("people", Write("people.png", Png(4, 4)));
  set->AddPicture("Trash", Write("trash.dds", TinyDds()));
  const TVqBrandingPictureSource source = BrandingPictureSource(set);
  // This name is left out of the set on purpose; it is also why DPTZStatus is -1 further down.
  EXPECT_EQ(source("DPTZIcon"), nullptr);
  ASSERT_NE(source("people"), nullptr);
  EXPECT_EQ(*source("people"), *set->GetPicture("people")->Stream()) << "a PNG goes as it is stored";

  testing::RenderHost host({.Width = 64, .Height = 48, .Record = false, .LoadTextures = true, .BrandingPicture = source});
  TVqDirectX& dx = *host.DirectX;
  const TVqBuiltInTextures& textures = dx.BuiltInTextures();
  // ASSERT because the index is handed to SetTexture below; a negative index means that no texture
  // was loaded.
  ASSERT_GE(textures.CorvaneLogo, 0);
  EXPECT_GE(textures.EPTZStatus, 0);
  EXPECT_GE(textures.People, 0);
  EXPECT_GE(textures.Trash, 0);
  EXPECT_EQ(textures.DPTZStatus, -1);
  dx.ClearTarget(0xFF000000u);
  dx.SetTexture(textures.CorvaneLogo);
  // With filtering on, the two texels would blend across the stretched rectangle. Unfiltered, 2
  // texels over 32 pixels give a hard edge at column 16, and the samples at 8 and 24 lie well
  // inside each half.
  dx.SetFilter(false);
  dx.RenderTexturedRect(TVqDXRect::Create(0, 0, 32, 16), 0xFFFFFFFFu);
  EXPECT_EQ(host.Pixel(8, 8), 0xFF0000FFu) << "the logo's left half";
  EXPECT_EQ(host.Pixel(24, 8), 0xFFFF0000u) << "the logo's right half";
  EXPECT_EQ(host.Pixel(40, 8), 0xFF000000u) << "nothing beside it";

  const auto icon_bytes = source("EPTZIcon");
  ASSERT_NE(icon_bytes, nullptr);
  // The renderer part draws only the logo, so the icon's alpha is checked by decoding the bytes
  // the source hands out. Blue stays 0xFF beside alpha 0x80, so the colour is not premultiplied.
  const TVqDecodedPicture icon = DecodePicture(icon_bytes->data(), icon_bytes->size());
  ASSERT_TRUE(icon.Ok) << icon.Error;
  EXPECT_EQ(icon.Bitmap.Pixel(0, 0), 0x800000FFu) << "the icon keeps its transparency";
}

}  // namespace
}  // namespace vq

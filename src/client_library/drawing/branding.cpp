/*
 * Holds a branding set of texts, colours, sounds and pictures and moves it to and from a signed
 * file. MakeSignedBrandingFile stores the serialised set beside its Ed25519 signature;
 * ReadSignedBrandingFile checks that signature before parsing the set, and the handler's file
 * constructor passes the result to LoadFromVqData. Each picture keeps its encoded bytes and
 * decodes them on loading, using the bitmap flag and data folder of its handler, which must be set
 * by then. BrandingPictureSource hands the pictures out as encoded image bytes.
 */
#include "client_library/drawing/branding.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client_library/render/outlined_text.h"
#include "platform/process.h"
#include "client_library/render/image_decode.h"
#include "client_library/render/picture_formats.h"

namespace vq {

const char* const kDefaultBrandingPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAOr9tj57EkFStQI6A9SlfSh7gS63pVP1/gsR1ZZM/8vo=\n"
    "-----END PUBLIC KEY-----\n";

namespace {

// The icon drawn at (0, 0) on a new bitmap of its size, which starts white.
TVqBitmap OverWhite(const TVqBitmap& icon) {
  TVqBitmap out(icon.Width, icon.Height, 32);
  for (int32_t y = 0; y < icon.Height; ++y) {
    const uint8_t* s = icon.Row(y);
    uint8_t* d = out.Row(y);
    for (int32_t x = 0; x < icon.Width; ++x) {
      const uint32_t a = s[x * 4 + 3];
      // Blends each colour channel with white by alpha; adding 127 before the division rounds to
      // nearest. A channel of 10 at alpha 100 gives (1000 + 39525 + 127) / 255 = 159, where plain
      // truncation would give 158.
      for (int c = 0; c < 3; ++c) d[x * 4 + c] = static_cast<uint8_t>((s[x * 4 + c] * a + 255 * (255 - a) + 127) / 255);
      d[x * 4 + 3] = 255;
    }
  }
  return out;
}

// Branding files, sounds and pictures are small; a larger file is not one of them.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;
// Used for the default footer logo, and as the word IsOEM and ReplaceCompanyName look for, so
// changing it changes which sets count as OEM.
constexpr const char* kProductName = "Corvane";

// The size is checked before anything is read, so an oversized file costs no memory. An empty file
// succeeds with no bytes. After a failed read out may hold part of the file, so callers must not
// use it when the result is false.
bool ReadFileBytes(const std::string& name, std::vector<uint8_t>& out) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(name, ec);
  if (ec || size > kMaxFileBytes) return false;
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// Gives null for text that does not parse and equally for a valid key of another type, so callers
// need only one test. The memory BIO reads straight from pem without copying it and is freed
// before the function returns.
PKey ReadKey(const std::string& pem, bool is_private) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* k = is_private ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                           : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  PKey key(k);
  if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  return key;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Exact, case-sensitive match on the first element of each pair. With repeated names the first
// entry wins, for look-ups, changes and removals alike. As a template it serves both const and
// mutable lists.
template <class List>
auto FindByName(List& list, const std::string& name) {
  return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == name; });
}

}  // namespace

std::vector<uint8_t> MakeSignedBrandingFile(const IVqDataPtr& set, const std::string& private_key_pem) {
  const PKey key = ReadKey(private_key_pem, true);
  if (!key) throw EVqBranding("Branding: the signing key is not an Ed25519 private key");
  // These exact bytes are signed and also stored as "Set", so the reader verifies what it finds
  // and does not depend on serialising the set again in the same way.
  const std::vector<uint8_t> body = set->SaveToBytes();
  std::vector<uint8_t> signature(64);
  size_t length = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes the whole message itself, so the digest argument must be null and the one-shot
  // EVP_DigestSign is used in place of update and final calls.
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestSign(ctx, signature.data(), &length, body.data(), body.size()) == 1;
  // Freed before the throw so that a failure does not leak the context; freeing null is harmless.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw EVqBranding("Branding: cannot sign the set");
  signature.resize(length);
  IVqDataPtr file = CreateVqData();
  file->WriteRawData("Set", body);
  file->WriteRawData("Signature", signature);
  return file->SaveToBytes();
}

IVqDataPtr ReadSignedBrandingFile(const std::vector<uint8_t>& bytes, const std::string& public_key_pem) {
  const PKey key = ReadKey(public_key_pem, false);
  if (!key) throw EVqBranding("Branding: the verification key is not an Ed25519 public key");
  IVqDataPtr file;
  try {
    file = CreateVqDataFromBytes(bytes);
  } catch (const Exception& e) {
    throw EVqBranding(std::string("Branding file is damaged: ") + e.what());
  }
  if (file->IndexOf("Set") < 0 || file->IndexOf("Signature") < 0) throw EVqBranding("Branding file is not signed");
  const std::vector<uint8_t> body = file->ReadRawData("Set");
  const std::vector<uint8_t> signature = file->ReadRawData("Signature");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Only 1 means the signature matches. EVP_DigestVerify returns 0 for a mismatch and may return a
  // negative value for other errors, so testing for non-zero would accept errors.
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), body.data(), body.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw EVqBranding("Branding file signature does not verify");
  try {
    // Reached only once the signature has matched, so the set's own content is not parsed before
    // that.
    return CreateVqDataFromBytes(body);
  } catch (const Exception& e) {
    throw EVqBranding(std::string("Branding set is damaged: ") + e.what());
  }
}

// ---- TVqPicture ------------------------------------------------------------------------------

TVqClientOEMHandler::TVqPicture::TVqPicture(TVqClientOEMHandler* handler, const IVqDataPtr& data)
    : FHandler(handler) {
  // FHandler must already be set, because loading asks it for the data folder and the bitmap flag.
  LoadFromVqData(data);
}

TVqClientOEMHandler::TVqPicture::TVqPicture(TVqClientOEMHandler* handler, std::string name,
                                            const std::string& file_name)
    : FName(std::move(name)), FHandler(handler), FExtension(std::filesystem::path(file_name).extension().string()) {
  // An unreadable file still gives a picture, but one without stream, bitmap or resolution; Decode
  // stops at once when FHasStream is false.
  FHasStream = ReadFileBytes(file_name, FStream);
  if (!FHasStream) FStream.clear();
  Decode();
}

void TVqClientOEMHandler::TVqPicture::LoadFromVqData(const IVqDataPtr& data) {
  FBitmap.reset();
  FStream.clear();
  FHasStream = false;
  FResolution = {0, 0};
  CheckResOnReplace = data->ReadBoolean("CheckResOnReplace", false);
  FName = data->ReadString("Name");
  FExtension = data->ReadText("Extension");
  const std::string logo = FHandler->DataFolder() + "/Display/CompanyLogo.jpg";
  // A readable CompanyLogo.jpg in the data folder takes precedence over the stored logo. The name
  // is tested first, so other pictures do not touch the disk. SaveToVqData later writes whichever
  // bytes were loaded here.
  if (Lower(FName) == "companylogo" && ReadFileBytes(logo, FStream)) {
    FExtension = ".jpg";
  } else {
    FStream = data->ReadRawData("Data");
  }
  FHasStream = true;
  Decode();
}

IVqDataPtr TVqClientOEMHandler::TVqPicture::SaveToVqData() const {
  IVqDataPtr d = CreateVqData();
  d->WriteBoolean("CheckResOnReplace", CheckResOnReplace);
  d->WriteString("Name", FName);
  d->WriteText("Extension", FExtension);
  d->WriteRawData("Data", FStream);
  return d;
}

// Rebuilds bitmap, icon and resolution from FStream, choosing the decoder by extension in any
// letter case. An unknown extension or failed decode leaves the resolution at 0x0 and no image,
// while the encoded bytes stay available.
void TVqClientOEMHandler::TVqPicture::Decode() {
  FBitmap.reset();
  FIcon.reset();
  FResolution = {0, 0};
  if (!FHasStream) return;
  const std::string ext = Lower(FExtension);
  const uint8_t* data = FStream.data();
  const size_t size = FStream.size();
  const bool force = FHandler->ForceCreateBitmap();
  TVqDecodedPicture p;
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") {
    p = DecodePicture(data, size);
  } else if (ext == ".bmp") {
    p = DecodeBmp(data, size);
  } else if (ext == ".ico") {
    p = DecodeIcon(data, size);
    if (!p.Ok) return;
    FResolution = {p.Bitmap.Width, p.Bitmap.Height};
    // The icon keeps its alpha channel here; the flattened copy on white is made only when the
    // handler forces bitmaps.
    FIcon = std::make_shared<TVqBitmap>(std::move(p.Bitmap));
    if (force) FBitmap = std::make_shared<TVqBitmap>(OverWhite(*FIcon));
    return;
  } else if (ext == ".dds") {
    // Without forced bitmaps only the DDS header is read: the resolution is known for checks such
    // as the one in ChangePicture, but FBitmap stays null and BrandingPictureSource decodes the
    // texture on demand.
    if (!force) {
      const TVqDdsInfo info = ReadDdsInfo(data, size);
      if (info.Ok) FResolution = {info.Width, info.Height};
      return;
    }
    p = DecodeDds(data, size);
  } else {
    return;
  }
  if (!p.Ok) return;
  FResolution = {p.Bitmap.Width, p.Bitmap.Height};
  FBitmap = std::make_shared<TVqBitmap>(std::move(p.Bitmap));
}

// ---- TVqClientOEMHandler ---------------------------------------------------------------------

TVqClientOEMHandler::TVqClientOEMHandler(const std::string& file_name, bool force_create_bitmap,
                                         const std::string& public_key_pem, std::string data_folder)
    : FForceCreateBitmap(force_create_bitmap),
      FDataFolder(data_folder.empty() ? platform::ExecutableFolder() + "Data" : std::move(data_folder)) {
  // Comes before the early return, so a handler without a branding file still has its footer logo.
  // A missing file is a normal case and leaves the set empty; one that exists but cannot be read,
  // or exceeds the size limit, throws.
  CreateDefaultFooterLogo();
  std::error_code ec;
  if (!std::filesystem::exists(file_name, ec)) return;
  std::vector<uint8_t> bytes;
  if (!ReadFileBytes(file_name, bytes)) throw EVqBranding("Branding file " + file_name + " cannot be read");
  LoadFromVqData(ReadSignedBrandingFile(bytes, public_key_pem));
}

// Takes a set that is already parsed, so no signature is checked here. Null data leaves the set
// empty.
TVqClientOEMHandler::TVqClientOEMHandler(const IVqDataPtr& data, bool force_create_bitmap, std::string data_folder)
    : FForceCreateBitmap(force_create_bitmap),
      FDataFolder(data_folder.empty() ? platform::ExecutableFolder() + "Data" : std::move(data_folder)) {
  CreateDefaultFooterLogo();
  LoadFromVqData(data);
}

void TVqClientOEMHandler::CreateDefaultFooterLogo() {
  constexpr uint32_t kWhite = 0xFFFFFF;  // a VCL colour
  FLogo = std::make_shared<TVqBitmap>(CreateOutlinedTextBitmapEx(
      std::string(kProductName) + " video surveillance", kWhite, 0xFF000000u, 0xFF000000u, 0xFF0000FFu, 0, 0,
      {1280, 32}, 18, TVqStringAlignment::saNear, TVqStringAlignment::saFar));
}

std::string TVqClientOEMHandler::GetText(const std::string& name) const {
  const auto it = FindByName(FTexts, name);
  return it == FTexts.end() ? std::string() : it->second;
}

// A missing name gives 0, which a caller cannot tell from a stored colour of 0.
uint32_t TVqClientOEMHandler::GetColor(const std::string& name) const {
  const auto it = FindByName(FColors, name);
  return it == FColors.end() ? 0 : it->second;
}

// Points into FSounds, so the result must not be kept across calls that add, change, remove or
// reload sounds.
const std::vector<uint8_t>* TVqClientOEMHandler::GetSoundStream(const std::string& name) const {
  const auto it = FindByName(FSounds, name);
  return it == FSounds.end() ? nullptr : &it->second;
}

// The handler keeps ownership. The pointer survives additions, because the list holds unique_ptrs,
// but not the removal or replacement of that picture or a reload of the set.
TVqClientOEMHandler::TVqPicture* TVqClientOEMHandler::GetPicture(const std::string& name) const {
  for (const auto& p : FPictures) {
    if (p->Name() == name) return p.get();
  }
  return nullptr;
}

bool TVqClientOEMHandler::GetPictureResCheck(const std::string& name) const {
  const TVqPicture* p = GetPicture(name);
  return p != nullptr && p->CheckResOnReplace;
}

// Here and in the three tests below, valid means that no entry has this name yet; the adding
// methods shown here do not check it themselves.
bool TVqClientOEMHandler::TestTextNameValid(const std::string& n) const { return FindByName(FTexts, n) == FTexts.end(); }
bool TVqClientOEMHandler::TestColorNameValid(const std::string& n) const { return FindByName(FColors, n) == FColors.end(); }
bool TVqClientOEMHandler::TestSoundNameValid(const std::string& n) const { return FindByName(FSounds, n) == FSounds.end(); }
bool TVqClientOEMHandler::TestPictureNameValid(const std::string& n) const { return GetPicture(n) == nullptr; }

bool TVqClientOEMHandler::IsOEM() const {
  const std::string company = GetText("CompanyName");
  // A company name that contains the product name does not count as OEM, so "Corvane North" gives
  // false and "North" gives true. The comparison is case-sensitive.
  return !company.empty() && company.find(kProductName) == std::string::npos;
}

std::string TVqClientOEMHandler::ReplaceCompanyName(const std::string& message) const {
  if (!IsOEM()) return message;
  const std::string company = GetText("CompanyName");
  const std::string product = kProductName;
  std::string out;
  size_t from = 0;
  // Searches the original message and builds a separate result, so inserted text is not scanned
  // again. For "Corvane needs Corvane" and company "North", matches at 0 and 14 give "North needs
  // North".
  for (size_t at; (at = message.find(product, from)) != std::string::npos; from = at + product.size())
    out.append(message, from, at - from).append(company);
  return out.append(message, from, std::string::npos);
}

void TVqClientOEMHandler::AddSound(const std::string& name, const std::string& file_name) {
  std::vector<uint8_t> bytes;
  // An unreadable file adds nothing, whereas AddPicture adds an entry even then.
  if (ReadFileBytes(file_name, bytes)) FSounds.emplace_back(name, std::move(bytes));
}

void TVqClientOEMHandler::AddPicture(const std::string& name, const std::string& file_name) {
  FPictures.push_back(std::make_unique<TVqPicture>(this, name, file_name));
}

void TVqClientOEMHandler::RemoveText(const std::string& name) {
  if (auto it = FindByName(FTexts, name); it != FTexts.end()) FTexts.erase(it);
}

void TVqClientOEMHandler::RemoveColor(const std::string& name) {
  if (auto it = FindByName(FColors, name); it != FColors.end()) FColors.erase(it);
}

void TVqClientOEMHandler::RemoveSound(const std::string& name) {
  if (auto it = FindByName(FSounds, name); it != FSounds.end()) FSounds.erase(it);
}

void TVqClientOEMHandler::RemovePicture(const std::string& name) {
  for (size_t i = 0; i < FPictures.size(); ++i) {
    if (FPictures[i]->Name() == name) {
      FPictures.erase(FPictures.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void TVqClientOEMHandler::RemovePictureByIndex(int index) {
  if (index >= 0 && index < GetPictureCount()) FPictures.erase(FPictures.begin() + index);
}

void TVqClientOEMHandler::ChangeText(const std::string& old_name, const std::string& new_name, const std::string& t) {
  // Overwrites name and value in the same slot, so the entry keeps its place in the order. Nothing
  // happens when old_name is missing, and new_name is not compared with the other entries.
  if (auto it = FindByName(FTexts, old_name); it != FTexts.end()) *it = {new_name, t};
}

void TVqClientOEMHandler::ChangeColor(const std::string& old_name, const std::string& new_name, uint32_t c) {
  if (auto it = FindByName(FColors, old_name); it != FColors.end()) *it = {new_name, c};
}

void TVqClientOEMHandler::ChangeSound(const std::string& name, const std::string& file_name) {
  const auto it = FindByName(FSounds, name);
  if (it == FSounds.end()) return;
  // Read into a separate buffer so that the old sound survives when the new file cannot be read.
  std::vector<uint8_t> bytes;
  if (ReadFileBytes(file_name, bytes)) it->second = std::move(bytes);
}

void TVqClientOEMHandler::ChangeSoundName(const std::string& old_name, const std::string& new_name) {
  if (auto it = FindByName(FSounds, old_name); it != FSounds.end()) it->first = new_name;
}

void TVqClientOEMHandler::ChangePictureName(const std::string& old_name, const std::string& new_name) {
  if (TVqPicture* p = GetPicture(old_name)) p->SetName(new_name);
}

bool TVqClientOEMHandler::ChangePicture(const std::string& name, const std::string& file_name, bool check_res_if_need,
                                        std::string* refusal) {
  for (auto& slot : FPictures) {
    if (slot->Name() != name) continue;
    auto replacement = std::make_unique<TVqPicture>(this, name, file_name);
    // The check applies only when both the caller and the slot ask for it. An unreadable or
    // undecodable file counts as 0x0 and is thus refused for a slot with a known size. The slot is
    // still untouched at this point.
    if (check_res_if_need && slot->CheckResOnReplace && replacement->Resolution() != slot->Resolution()) {
      if (refusal) {
        *refusal = "Replace denied! You must set the same resolution image. (" +
                   std::to_string(slot->Resolution().first) + "x" + std::to_string(slot->Resolution().second) + ")";
      }
      return false;
    }
    // The flag belongs to the slot, not to the image, so it is carried over before the old picture
    // is destroyed by the assignment.
    replacement->CheckResOnReplace = slot->CheckResOnReplace;
    slot = std::move(replacement);
    return true;
  }
  return false;
}

void TVqClientOEMHandler::SetPictureResCheck(const std::string& name, bool check) {
  if (TVqPicture* p = GetPicture(name)) p->CheckResOnReplace = check;
}

void TVqClientOEMHandler::ClearColors(uint32_t neutral) {
  // Must come before the loop, which overwrites "Splitter". Names the set lacks are skipped in the
  // loop and not created.
  AddColor("OldSplitter", GetColor("Splitter"));
  for (const char* n : {"Footer", "Splitter", "MainLightColor"}) {
    if (auto it = FindByName(FColors, n); it != FColors.end()) it->second = neutral;
  }
}

IVqDataPtr TVqClientOEMHandler::SaveToVqData() const {
  IVqDataPtr d = CreateVqData();
  IVqDataPtr texts = d->WriteVqData("Texts");
  for (const auto& [n, t] : FTexts) texts->WriteText(n, t);
  IVqDataPtr colors = d->WriteVqData("Colors");
  // The cast keeps all 32 bits: 0xFF000000 is stored as -16777216, and the cast back in
  // LoadFromVqData restores it.
  for (const auto& [n, c] : FColors) colors->WriteInteger(n, static_cast<int32_t>(c));
  IVqDataPtr pictures = d->WriteVqData("Pictures");
  for (const auto& p : FPictures) pictures->AddVqData(p->SaveToVqData());
  IVqDataPtr sounds = d->WriteVqData("Sounds");
  for (const auto& [n, s] : FSounds) {
    IVqDataPtr item = sounds->AddVqData();
    item->WriteString("Name", n);
    item->WriteRawData("Data", s);
  }
  return d;
}

void TVqClientOEMHandler::LoadFromVqData(const IVqDataPtr& data) {
  // Null data returns before the clearing, so the current set stays. Otherwise the old entries go
  // first, and a picture that throws while loading passes its exception on to the caller.
  if (!data) return;
  FTexts.clear();
  FColors.clear();
  FPictures.clear();
  FSounds.clear();
  // A section the data lacks is read as an empty one, so partial sets load.
  const auto section = [&](const char* name) { return data->IndexOf(name) >= 0 ? data->ReadVqData(name) : CreateVqData(); };
  const IVqDataPtr texts = section("Texts");
  for (int i = 0; i < texts->GetCount(); ++i) FTexts.emplace_back(texts->GetName(i), texts->ReadText(i));
  const IVqDataPtr colors = section("Colors");
  for (int i = 0; i < colors->GetCount(); ++i)
    FColors.emplace_back(colors->GetName(i), static_cast<uint32_t>(colors->ReadInteger(i)));
  const IVqDataPtr pictures = section("Pictures");
  for (int i = 0; i < pictures->GetCount(); ++i)
    FPictures.push_back(std::make_unique<TVqPicture>(this, pictures->ReadVqData(i)));
  const IVqDataPtr sounds = section("Sounds");
  for (int i = 0; i < sounds->GetCount(); ++i) {
    // A sound that cannot be read is skipped; the others load.
    try {
      const IVqDataPtr s = sounds->ReadVqData(i);
      FSounds.emplace_back(s->ReadString("Name"), s->ReadRawData("Data"));
    } catch (const Exception&) {
    }
  }
}

TVqBrandingPictureSource BrandingPictureSource(std::shared_ptr<const TVqClientOEMHandler> set) {
  // The returned function shares ownership of the set, so the set lives at least as long as the
  // function does. It gives null for a missing set, name or stream, and for an image that cannot
  // be decoded or encoded.
  return [set = std::move(set)](const std::string& name) -> TVqEncodedPicture {
    const TVqClientOEMHandler::TVqPicture* p = set ? set->GetPicture(name) : nullptr;
    if (p == nullptr || p->Stream() == nullptr) return nullptr;
    const std::string ext = Lower(p->Extension());
    // JPEG and PNG bytes go out unchanged, as a copy, but only if they decoded at load; other
    // formats are re-encoded as PNG below.
    if ((ext == ".jpg" || ext == ".jpeg" || ext == ".png") && p->Bitmap() != nullptr)
      return std::make_shared<const std::vector<uint8_t>>(*p->Stream());
    // Icons keep their transparency; a texture not decoded at load is decoded now.
    TVqBitmapPtr picture = p->Icon() != nullptr ? p->Icon() : p->Bitmap();
    if (picture == nullptr && ext == ".dds") {
      // The decoded texture is not stored in the picture, so each request for it decodes again.
      TVqDecodedPicture d = DecodeDds(p->Stream()->data(), p->Stream()->size());
      if (d.Ok) picture = std::make_shared<TVqBitmap>(std::move(d.Bitmap));
    }
    if (picture == nullptr) return nullptr;
    const std::string png = EncodePng(*picture);
    if (png.empty()) return nullptr;
    return std::make_shared<const std::vector<uint8_t>>(png.begin(), png.end());
  };
}

}  // namespace vq

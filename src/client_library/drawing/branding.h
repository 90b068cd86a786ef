// The client branding set (TVqClientOEMHandler): named texts, colours, pictures and sounds that
// replace the built-in ones when a client is rebranded, read from and written to a document.
//
// The branding file is a signed document: a container holding the set's document bytes ("Set")
// and an Ed25519 signature over them ("Signature"). Only the public verification key ships (a
// setting whose default is kDefaultBrandingPublicKey); the key that signs branding files stays
// with whoever makes them, so a copy of the program cannot forge one. A file that is damaged,
// unsigned or signed by another key is refused with EVqBranding; a missing file is an empty set.
//
// Without a company name the client is not rebranded: IsOEM is false and messages keep the
// product's name.
//
// Pictures decode by their extension: .bmp, .ico, .jpg/.jpeg and .png always; a .dds texture
// only gives its size unless bitmaps are forced (then it is decoded in software, stretched to
// the power-of-two size its texture takes). Icons get a bitmap (over white) only when forced.
// A picture that does not decode keeps its bytes, no bitmap and resolution (0, 0).
//
// A renderer shows a set's pictures (company logo, status icons) when its context's picture
// source is made from the set (BrandingPictureSource): the renderer reads PNG and JPEG bytes,
// so a picture stored in another format is handed over as a PNG of its decoded picture.
//
// Ownership: the set owns its lists and pictures. Threading: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "data/vq_data.h"
#include "client_library/render/bitmap.h"
#include "client_library/render/resources.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqBranding, Exception);

// The public key (PEM) that verifies the product's branding files.
extern const char* const kDefaultBrandingPublicKey;

// The branding file's bytes for a set, signed with an Ed25519 private key (PEM): what the
// branding tool writes. Raises EVqBranding for a key that is not an Ed25519 private key.
std::vector<uint8_t> MakeSignedBrandingFile(const IVqDataPtr& set, const std::string& private_key_pem);
// The set inside a branding file's bytes once its signature verifies with the public key (PEM).
IVqDataPtr ReadSignedBrandingFile(const std::vector<uint8_t>& bytes, const std::string& public_key_pem);

class TVqClientOEMHandler {
 public:
  class TVqPicture {
   public:
    TVqPicture(TVqClientOEMHandler* handler, const IVqDataPtr& data);
    TVqPicture(TVqClientOEMHandler* handler, std::string name, const std::string& file_name);
    IVqDataPtr SaveToVqData() const;
    void LoadFromVqData(const IVqDataPtr& data);

    const std::string& Name() const { return FName; }
    void SetName(std::string v) { FName = std::move(v); }
    const TVqBitmapPtr& Bitmap() const { return FBitmap; }
    // The decoded icon of an .ico picture (with its transparency), else nullptr.
    const TVqBitmapPtr& Icon() const { return FIcon; }
    const std::vector<uint8_t>* Stream() const { return FHasStream ? &FStream : nullptr; }
    const std::string& Extension() const { return FExtension; }
    std::pair<int32_t, int32_t> Resolution() const { return FResolution; }
    bool CheckResOnReplace = false;

   private:
    void Decode();

    std::string FName;
    TVqBitmapPtr FBitmap;
    TVqBitmapPtr FIcon;
    std::vector<uint8_t> FStream;
    bool FHasStream = false;
    TVqClientOEMHandler* FHandler;
    std::string FExtension;
    std::pair<int32_t, int32_t> FResolution{0, 0};
  };

  // A missing file gives an empty set; a file that does not verify raises EVqBranding.
  TVqClientOEMHandler(const std::string& file_name, bool force_create_bitmap,
                      const std::string& public_key_pem = kDefaultBrandingPublicKey,
                      std::string data_folder = {});
  TVqClientOEMHandler(const IVqDataPtr& data, bool force_create_bitmap, std::string data_folder = {});

  int GetTextCount() const { return static_cast<int>(FTexts.size()); }
  int GetColorCount() const { return static_cast<int>(FColors.size()); }
  int GetSoundCount() const { return static_cast<int>(FSounds.size()); }
  int GetPictureCount() const { return static_cast<int>(FPictures.size()); }
  std::string GetTextName(int i) const { return FTexts.at(size_t(i)).first; }
  std::string GetColorName(int i) const { return FColors.at(size_t(i)).first; }
  std::string GetSoundName(int i) const { return FSounds.at(size_t(i)).first; }
  std::string GetPictureName(int i) const { return FPictures.at(size_t(i))->Name(); }
  std::string GetText(const std::string& name) const;
  uint32_t GetColor(const std::string& name) const;
  const std::vector<uint8_t>* GetSoundStream(const std::string& name) const;
  TVqPicture* GetPicture(const std::string& name) const;
  bool GetPictureResCheck(const std::string& name) const;
  bool TestTextNameValid(const std::string& name) const;
  bool TestColorNameValid(const std::string& name) const;
  bool TestSoundNameValid(const std::string& name) const;
  bool TestPictureNameValid(const std::string& name) const;
  // Rebranded: a company name is set and is not the product's own.
  bool IsOEM() const;
  std::string ReplaceCompanyName(const std::string& message) const;

  void AddText(const std::string& name, const std::string& text) { FTexts.emplace_back(name, text); }
  void AddColor(const std::string& name, uint32_t color) { FColors.emplace_back(name, color); }
  void AddSound(const std::string& name, const std::string& file_name);
  void AddPicture(const std::string& name, const std::string& file_name);
  void RemoveText(const std::string& name);
  void RemoveColor(const std::string& name);
  void RemoveSound(const std::string& name);
  void RemovePicture(const std::string& name);
  void RemovePictureByIndex(int index);
  void ChangeText(const std::string& old_name, const std::string& new_name, const std::string& text);
  void ChangeColor(const std::string& old_name, const std::string& new_name, uint32_t color);
  // The sound's bytes become the file's, in its place; nothing when either is missing.
  void ChangeSound(const std::string& name, const std::string& file_name);
  void ChangeSoundName(const std::string& old_name, const std::string& new_name);
  void ChangePictureName(const std::string& old_name, const std::string& new_name);
  // False (the set unchanged) when the check asks for the same resolution and the new picture's
  // differs; the warning text is in `refusal`.
  bool ChangePicture(const std::string& name, const std::string& file_name, bool check_res_if_need,
                     std::string* refusal = nullptr);
  void SetPictureResCheck(const std::string& name, bool check);
  void ClearColors(uint32_t neutral_color);

  IVqDataPtr SaveToVqData() const;
  void LoadFromVqData(const IVqDataPtr& data);
  bool ForceCreateBitmap() const { return FForceCreateBitmap; }
  // The default footer of dialogs: the product's line in black at the bottom left of a white
  // 1280 x 32 bitmap, made with every set.
  const TVqBitmapPtr& Logo() const { return FLogo; }
  const std::string& DataFolder() const { return FDataFolder; }

 private:
  std::vector<std::pair<std::string, std::string>> FTexts;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> FSounds;
  std::vector<std::pair<std::string, uint32_t>> FColors;
  std::vector<std::unique_ptr<TVqPicture>> FPictures;
  void CreateDefaultFooterLogo();

  bool FForceCreateBitmap;
  std::string FDataFolder;
  TVqBitmapPtr FLogo;
};

// The picture source a renderer's context takes (TVqDirectXContext::BrandingPicture) for the
// set: the picture of a name as PNG or JPEG bytes, nullptr when the set has no picture of that
// name or it does not decode. JPEG and PNG pictures go as they are stored; a bitmap, an icon
// (with its transparency) or a DDS texture as a PNG of its picture. The source keeps the set
// alive; the set must not change while a renderer reads it.
using TVqBrandingPictureSource = std::function<TVqEncodedPicture(const std::string& name)>;
TVqBrandingPictureSource BrandingPictureSource(std::shared_ptr<const TVqClientOEMHandler> set);

}  // namespace vq

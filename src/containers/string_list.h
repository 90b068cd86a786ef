// The named string lists: TVqStringList (the system's 8-bit strings, std::string in the
// configured code page) and TVqTextList (UTF-16). Each is the unsorted list of its string
// type with exact, case-sensitive equality, plus SetItems from strings of the other width
// (converted through the system's code page).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "containers/list.h"

namespace vq {

class IVqStringList : public virtual IVqList<std::string> {
 public:
  using IVqList<std::string>::SetItems;
  // Locks. Replaces the content with the 16-bit strings converted to the 8-bit code page.
  virtual void SetItems(std::span<const std::u16string> items) = 0;
};
using IVqStringListPtr = std::shared_ptr<IVqStringList>;

class IVqTextList : public virtual IVqList<std::u16string> {
 public:
  using IVqList<std::u16string>::SetItems;
  // Locks. Replaces the content with the 8-bit strings converted to UTF-16.
  virtual void SetItems(std::span<const std::string> items) = 0;
};
using IVqTextListPtr = std::shared_ptr<IVqTextList>;

class TVqStringList final : public TVqList<std::string>, public virtual IVqStringList {
 public:
  using TVqList<std::string>::TVqList;
  using TVqList<std::string>::SetItems;
  static std::shared_ptr<TVqStringList> Create(TVqEqualityComparison<std::string> comparison = {},
                                               ICriticalSectionPtr lock = nullptr) {
    return std::make_shared<TVqStringList>(std::move(comparison), std::move(lock));
  }
  void SetItems(std::span<const std::u16string> items) override;
};

class TVqTextList final : public TVqList<std::u16string>, public virtual IVqTextList {
 public:
  using TVqList<std::u16string>::TVqList;
  using TVqList<std::u16string>::SetItems;
  static std::shared_ptr<TVqTextList> Create(TVqEqualityComparison<std::u16string> comparison = {},
                                             ICriticalSectionPtr lock = nullptr) {
    return std::make_shared<TVqTextList>(std::move(comparison), std::move(lock));
  }
  void SetItems(std::span<const std::string> items) override;
};

}  // namespace vq

// Roots of the system's own class tree.
//
// IVqInterface is the base interface of most of the system's interfaces. Interfaces derive
// from it virtually (class IVqFoo : public virtual IVqInterface), so that an implementation
// deriving from TVqInterfacedObject and from several such interfaces holds one IVqInterface.
// Reference counting is std::shared_ptr's; an object that hands out itself adds
// std::enable_shared_from_this in its own class.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "core/debug_log_location.h"
#include "core/exception.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq {

class IVqInterface {
 public:
  virtual ~IVqInterface() = default;
  // The most derived class's name without the namespace ("TVqSiteConnection"). Any thread.
  virtual std::string GetClassName() const = 0;
  // A new document describing the object: a Text item "ClassName", then what descendants add.
  // Any thread; the caller owns the document.
  virtual IVqDataPtr GetDebugData() = 0;
};
using IVqInterfacePtr = std::shared_ptr<IVqInterface>;

// The class name of an object's dynamic type, without "vq::" (demangled).
std::string ClassNameOf(const std::type_info& type);
// The class name of an exception as logs show it: the system's own name for its exceptions
// ("EVqGateway"), the demangled one for others ("std::runtime_error").
std::string ClassNameOf(const std::exception& e);

// Base of plain objects with one owner (held by value or std::unique_ptr).
class TVqObject {
 public:
  virtual ~TVqObject() = default;
  // Writes "<class name>.<calling routine>" to the debug log.
  virtual void DebugPrintCaller(SourceLocation loc = SourceLocation::current()) const;
  // A new document with the Text item "ClassName".
  virtual IVqDataPtr GetDebugData() const;
  std::string GetClassName() const { return ClassNameOf(typeid(*this)); }
};

// Base of reference-counted objects reached through interfaces (held by std::shared_ptr).
class TVqInterfacedObject : public virtual IVqInterface {
 public:
  // Raised by descendants for content they refuse.
  VQ_DECLARE_EXCEPTION(EVqInterfacedObject, Exception);

  // Writes "<class name>.<calling routine>" to the debug log.
  virtual void DebugPrintCaller(SourceLocation loc = SourceLocation::current()) const;
  IVqDataPtr GetDebugData() override;
  std::string GetClassName() const override { return ClassNameOf(typeid(*this)); }
};

// True when the two site IDs are the same 16 bytes.
inline bool CompareSiteIDs(const TGUID& a, const TGUID& b) noexcept { return a == b; }

}  // namespace vq

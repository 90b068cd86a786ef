/*
 * Gives both base classes their class name, debug document and caller trace through shared
 * helpers, so their output has one format. Names come from the object's dynamic type and are
 * demangled anew on each call.
 */
#include "data/base_object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "core/debug_log.h"
#include "core/exception.h"
#include "data/vq_data.h"

namespace vq {
namespace {

IVqDataPtr ClassNameDocument(const std::string& class_name) {
  IVqDataPtr data = CreateVqData();
  data->WriteText("ClassName", class_name);
  return data;
}

void PrintCaller(const std::string& class_name, const SourceLocation& loc) {
  DebugPrint(class_name + "." + ExtractCallProcName(ProcName(loc)));
}

}  // namespace

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, or null on failure, when the mangled name serves
  // instead; free accepts either.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  while (name.compare(0, 4, "vq::") == 0) name.erase(0, 4);
  return name;
}

std::string ClassNameOf(const std::exception& e) {
  // The system's exceptions name themselves; for others, typeid on the reference yields the
  // dynamic type, not std::exception.
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  return ClassNameOf(typeid(e));
}

// The routine named is the caller of DebugPrintCaller for both bases: the trace exists to
// show who reached the object.
void TVqObject::DebugPrintCaller(SourceLocation loc) const { PrintCaller(GetClassName(), loc); }

IVqDataPtr TVqObject::GetDebugData() const { return ClassNameDocument(GetClassName()); }

void TVqInterfacedObject::DebugPrintCaller(SourceLocation loc) const {
  PrintCaller(GetClassName(), loc);
}

IVqDataPtr TVqInterfacedObject::GetDebugData() { return ClassNameDocument(GetClassName()); }

}  // namespace vq

// The readable text form of a document, for people (dumps, stored settings) and for tools:
// one item per line, in document order, with its type, name and value; nested documents and
// variant arrays as indented blocks. The text keeps every item's wire form, so
// VqDataFromText(VqDataToText(d)) writes exactly d's bytes.
//
//   # VqData
//   Integer "Port" = 53540
//   String "Host" = "site-1"            8-bit text, shown as UTF-8 where that is exact
//   Text "User" = "J\u00FCrgen"         UTF-16 text; \uXXXX is one code unit
//   Boolean "On" = True                 True is 0xFF; another byte shows as 0xNN
//   Double "Scale" = 0.5                exact decimal, or 0x<16 hex digits> for NaN/Inf
//   UTCTime "At" = 133000000000000      # 2022-06-13 10:13:20.000 UTC
//   GUID "Id" = {01234567-89AB-CDEF-0123-456789ABCDEF}
//   Array "Pts" = Int16 [1, -2]
//   RawData "Frame" = 0001fe            hex; "lead <hex>" first when the leading document
//                                        was not empty
//   Unknown 0x7A "x" = aabb              a type letter this system does not know
//   VarArray "Args" {
//     Block 2a00000000000000
//     String 61626364                   string table entries, hex
//     Element 0 0 0 42                  code, reserved byte, kind, value
//   }
//   VqData "Child" {
//     ...
//   }
//
// Strings escape \" \\ \n \r \t and \xNN (a raw byte of an 8-bit string). Text after '#'
// outside quotes is a comment.
#pragma once

#include <string>
#include <string_view>

#include "data/vq_data.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqDataTextError, EVqDataException);

// The text form of a document (a packed document is parsed first). Never raises for any
// document that could be built or read.
std::string VqDataToText(const IVqDataPtr& doc);

// Builds a document from its text form. Raises EVqDataTextError "Line %d: <what>" on a text
// it cannot read; nesting is limited as in the byte form.
IVqDataPtr VqDataFromText(std::string_view text);

}  // namespace vq

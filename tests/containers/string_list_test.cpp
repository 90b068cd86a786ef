// The string lists, the default comparers of the element kinds and the lockable dictionary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers/list_instances.h"
#include "containers/lockable_dictionary.h"
#include "containers/string_list.h"
#include "core/network_address.h"

namespace vq {
namespace {

TEST(StringList, SetItemsFromEitherWidthKeepsTheCapacity) {
  auto list = TVqStringList::Create();
  for (const char* s : {"a", "b", "c", "d", "e"}) list->Add(s);
  const int32_t capacity = list->GetCapacity();
  IVqStringListPtr asInterface = list;
  // Both overloads land in the list's own narrow strings: U+00E9 comes back as the single byte E9,
  // not as the two bytes of UTF-8.
  asInterface->SetItems(std::vector<std::u16string>{u"x\u00e9", u"y"});
  EXPECT_EQ(list->GetItems().ToVector(), (std::vector<std::string>{"x\xe9", "y"}));  // Windows-1252
  EXPECT_EQ(list->GetCapacity(), capacity);
  // An empty vector empties the list but keeps the buffer that the five earlier adds made it grow.
  asInterface->SetItems(std::vector<std::string>{});
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(list->GetCapacity(), capacity);
  list->Add("ABC");
  // The search is case-sensitive by default, so the stored "ABC" is not found as "abc".
  EXPECT_EQ(list->IndexOf("abc"), -1);
}

TEST(TextList, SetItemsFromEitherWidth) {
  auto list = TVqTextList::Create();
  IVqTextListPtr asInterface = list;
  asInterface->SetItems(std::vector<std::string>{"plain", "caf\xe9"});
  EXPECT_EQ(list->GetItems().ToVector(), (std::vector<std::u16string>{u"plain", u"caf\u00e9"}));
  asInterface->SetItems(std::vector<std::u16string>{u"one"});
  EXPECT_EQ(list->GetCount(), 1);
  EXPECT_EQ(list->First(), u"one");
}

TEST(DefaultOrder, TextNumbersAndBooleans) {
  auto ansi = TVqList<std::string>::Create();
  // Bytes compare as unsigned: 'B' (42 hex) comes before 'a' (61) and E9 comes last. As a signed
  // char E9 would be negative and sort ahead of "B". A prefix goes before the longer text.
  for (const char* s : {"abc", "a", "", "B", "ab", "\xe9"}) ansi->Add(s);
  ansi->Sort();
  EXPECT_EQ(ansi->GetItems().ToVector(), (std::vector<std::string>{"", "B", "a", "ab", "abc", "\xe9"}));
  auto wide = TVqList<std::u16string>::Create();
  // Order goes by code unit (5A, 61, 7A, E9), not by the rules of a language, which would put the
  // accented e between a and z.
  for (auto s : {u"z", u"\u00e9", u"Z", u"a"}) wide->Add(s);
  wide->Sort();
  EXPECT_EQ(wide->GetItems().ToVector(), (std::vector<std::u16string>{u"Z", u"a", u"z", u"\u00e9"}));
  EXPECT_LT(DefaultCompare<int32_t>(-1, 0), 0);
  // Subtracting and casting to int would give -1 here, so the comparer has to compare the values
  // themselves.
  EXPECT_GT(DefaultCompare<uint32_t>(4294967295u, 0), 0);
  EXPECT_LT(DefaultCompare(false, true), 0);
  // Both ints hold 0, so only a comparison of the addresses can tell the pointers apart.
  int a = 0, b = 0;
  EXPECT_FALSE(DefaultEquals<int*>(&a, &b));
}

TEST(DefaultOrder, NetworkAddressesCompareByValue) {
  // Two addresses built apart from the same text are equal (by value, not by identity).
  const TVqNetworkAddress a("Host1", 443), b(std::string("Host1"), 443), lower("host1", 443);
  EXPECT_TRUE(DefaultEquals(a, b));
  EXPECT_EQ(DefaultCompare(a, b), 0);
  EXPECT_FALSE(DefaultEquals(a, lower));
  // Ports compare as numbers; as text "10" would come before "9".
  EXPECT_LT(DefaultCompare(TVqNetworkAddress("a", 9), TVqNetworkAddress("a", 10)), 0);
  // The TLS session cache keys compare by the address's own, case-blind equality.
  auto cache = TVqList<TVqNetworkAddress, IVqListPtr<void*>>::Create(NetworkAddressEquality());
  cache->AddObject(TVqNetworkAddress("HOST1", 443), TVqList<void*>::Create());
  EXPECT_EQ(cache->IndexOf(TVqNetworkAddress("host1", 443)), 0);
  EXPECT_EQ(cache->IndexOf(TVqNetworkAddress("host1", 444)), -1);
  EXPECT_TRUE(NetworkAddressEquality()(TVqNetworkAddress("", 0), TVqNetworkAddress("", 0)));
  EXPECT_FALSE(NetworkAddressEquality()(TVqNetworkAddress("", 0), TVqNetworkAddress("x", 0)));
}

TEST(LockableDictionary, MapOperations) {
  TLockableDictionary<TGUID, int32_t> dict;
  const TGUID id = CreateGUID();
  dict.Lock();
  dict.Add(id, 1);
  // The failed Add leaves the dictionary usable, and AddOrSetValue then replaces the value under
  // the same key.
  EXPECT_THROW(dict.Add(id, 2), EListError);
  dict.AddOrSetValue(id, 3);
  int32_t value = 0;
  EXPECT_TRUE(dict.TryGetValue(id, value));
  EXPECT_EQ(value, 3);
  EXPECT_TRUE(dict.ContainsKey(id));
  auto pair = dict.ExtractPair(id);
  EXPECT_EQ(pair.second, 3);
  EXPECT_FALSE(dict.ContainsKey(id));
  dict.Remove(id);  // a missing key is ignored
  // Extracting a missing key does not throw but returns a pair with a zero value.
  EXPECT_EQ(dict.ExtractPair(id).second, 0);
  dict.TrimExcess();
  EXPECT_EQ(dict.Count(), 0);
  dict.Unlock();
}

}  // namespace
}  // namespace vq

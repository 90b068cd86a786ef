// Checks that a call raises a given exception, then what it carries. Unlike a bare try/catch,
// the check fails when the call returns or raises something else:
//   EXPECT_TRUE(Raises<EVqCommConnectFailed>([] { RaiseVqCommConnectFailed("srv", 1); },
//                                          [](const EVqCommConnectFailed& e) { EXPECT_EQ(...); }));
//   EXPECT_TRUE(RaisesCoded<EVqCommunication>(RaiseVqCommTimeout, 0xF0001, "Operation is timed out."));
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

namespace vq::testing {

template <class E, class Raise, class Check>
::testing::AssertionResult Raises(Raise&& raise, Check&& check) {
  try {
    raise();
  } catch (const E& e) {
    check(e);
    return ::testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "raised " << typeid(e).name() << " (" << e.what() << ") instead of "
                                         << typeid(E).name();
  } catch (...) {
    return ::testing::AssertionFailure() << "raised something else than " << typeid(E).name();
  }
  return ::testing::AssertionFailure() << "raised nothing, expected " << typeid(E).name();
}

template <class E, class Raise>
::testing::AssertionResult Raises(Raise&& raise) {
  return Raises<E>(raise, [](const E&) {});
}

// Raises E with the message code `code` and the text `text`.
template <class E, class Raise>
::testing::AssertionResult RaisesCoded(Raise&& raise, decltype(std::declval<const E&>().MessageCode()) code,
                                       const std::string& text) {
  ::testing::AssertionResult matched = ::testing::AssertionSuccess();
  const ::testing::AssertionResult raised = Raises<E>(raise, [&](const E& e) {
    if (e.MessageCode() != code || e.Message() != text) {
      matched = ::testing::AssertionFailure() << "raised code " << e.MessageCode() << " \"" << e.Message()
                                              << "\", expected code " << code << " \"" << text << "\"";
    }
  });
  return raised ? matched : raised;
}

}  // namespace vq::testing

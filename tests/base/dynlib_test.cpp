#include "base/dynlib.hpp"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

TEST(DynLib, OpensLibraryAndFindsSymbol) {
  auto lib = DynLib::open("libc.so.6");
  ASSERT_TRUE(lib.has_value()) << lib.error().text();
  EXPECT_TRUE(static_cast<bool>(*lib));
  using StrlenFn = unsigned long (*)(const char*);
  auto fn = lib->sym<StrlenFn>("strlen");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn("abcd"), 4u);
  EXPECT_EQ(lib->symbol("pelmora_no_such_symbol"), nullptr);
}

TEST(DynLib, MissingLibraryReportsLoaderMessage) {
  auto lib = DynLib::open("libpelmora-no-such-library.so.9");
  ASSERT_FALSE(lib.has_value());
  EXPECT_NE(lib.error().text().find("libpelmora-no-such-library.so.9"), std::string::npos) << lib.error().text();
}

TEST(DynLib, MoveTransfersOwnershipAndResetCloses) {
  auto lib = DynLib::open("libc.so.6");
  ASSERT_TRUE(lib.has_value());
  DynLib moved = std::move(*lib);
  EXPECT_FALSE(static_cast<bool>(*lib));
  EXPECT_EQ(lib->symbol("strlen"), nullptr);
  EXPECT_TRUE(static_cast<bool>(moved));
  moved.reset();
  EXPECT_FALSE(static_cast<bool>(moved));
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

TEST(DynLib, LookupReportsMissingSymbolByName) {
  auto lib = DynLib::open("libc.so.6");
  ASSERT_TRUE(lib.has_value());
  auto found = lib->lookup("strlen");
  ASSERT_TRUE(found.has_value());
  EXPECT_NE(*found, nullptr);
  auto missing = lib->lookup("pelmora_no_such_symbol");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("pelmora_no_such_symbol"), std::string::npos) << missing.error().text();
  DynLib closed;
  EXPECT_FALSE(closed.lookup("strlen").has_value());
}

}  // namespace
}  // namespace pelmora

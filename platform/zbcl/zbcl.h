// The C entries that libzbcl.so exports: one per member of Zbcl, declared
// from the shared entry list so that the library and the binding cannot
// disagree on a shape. Private to libzbcl and its binding; not installed.
#pragma once

#include <type_traits>

#include "shared/zbdatacrypt/zbc_zbcl.h"

#define ZBCL_API extern "C" __attribute__((visibility("default")))

#define ZBCL_DECLARE_SYMBOL(member, symbol, Shape) ZBCL_API std::remove_pointer_t<Shape> symbol;
ZBCL_ENTRY_LIST(ZBCL_DECLARE_SYMBOL)
#undef ZBCL_DECLARE_SYMBOL

#define ZBCL_DECLARE_FIPS_QUERY(symbol, label) ZBCL_API int symbol();
ZBCL_FIPS_QUERY_LIST(ZBCL_DECLARE_FIPS_QUERY)
#undef ZBCL_DECLARE_FIPS_QUERY

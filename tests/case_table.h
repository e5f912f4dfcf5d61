#pragma once

// Tables of cases: a row is a struct derived from NamedCase<Row>, whose name gtest prints for the
// row and gives to the case it makes of it.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

template <class Row> struct NamedCase {
    std::string name;

    // Found for the row type alone, and preferred to gtest's own printer of its bytes.
    friend void PrintTo(const Row &row, std::ostream *os)
    {
        *os << row.name;
    }
};

// Names the cases of a table after their name field.
struct CaseName {
    template <class Row> std::string operator()(const ::testing::TestParamInfo<Row> &info) const
    {
        return info.param.name;
    }
};

// Choosing a backend by the name a settings file gives. Each layer keeps its
// backends (GPIB boards, port backends, speakers) as a nullptr-terminated
// table of const structs with a `name`; the look-up and the message for a
// name that is not there are the same for all of them.
#pragma once

#include <string>
#include <strings.h>

// The backend named `name`, in either case; nullptr when the table has none.
template <typename T> const T* backend_find(const T* const* table, const std::string& name)
{
    for (; *table; ++table)
        if (strcasecmp(name.c_str(), (*table)->name) == 0)
            return *table;
    return nullptr;
}

// "<setting> = <name>: ..." for a name backend_find did not find: that this
// build was made without it (`left_out_by`, such as "the network boards")
// when `left_out` (nullptr-terminated) names it, else that it is unknown;
// either way with the names that are known.
template <typename T>
std::string backend_not_found(const T* const* table, const char* const* left_out, const std::string& setting,
                              const std::string& name, const std::string& kind,
                              const std::string& left_out_by = "the network boards")
{
    std::string known;
    for (; *table; ++table)
        known += std::string(known.empty() ? "" : ", ") + (*table)->name;
    for (; *left_out; ++left_out)
        if (strcasecmp(name.c_str(), *left_out) == 0)
            return setting + " = " + name + ": this build has no " + *left_out + " " + kind +
                   " (built without " + left_out_by + "; known: " + known + ")";
    return setting + " = " + name + ": unknown " + kind + " (known: " + known + ")";
}

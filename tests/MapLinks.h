#pragma once
// Building mapping links in tests and benchmarks.
#include "engine/CtMapLink.h"

#include <cstdint>
#include <memory>
#include <string>

// A simple link: the field `id` takes import column `column`, with `label`.
inline std::shared_ptr<CtMapLink> Link(const std::string& id, int32_t column,
                                       const std::string& label = {})
{
    auto link = std::make_shared<CtMapLink>();
    link->AddressBookField = id;
    link->ImportField = column;
    link->Label = label;
    return link;
}

/*
 * Ties a platform mapping to one record, so that closing, overwriting or destroying the record
 * releases what it holds. Opening and creating close the old contents first, then pass the
 * platform's result through hold, which fills the record only on success. Each release goes
 * through closeMapping, where madeHere decides whether the name goes too.
 */
#include "platform/named_mapping.h"

#include "platform/engine_side.h"

#include <utility>

namespace tarvo {

namespace {

bool hold(NamedMapping& mapping, const std::string& utf8Name, PlatformMapping opened, bool madeHere)
{
    if (opened.view == nullptr)
        return false;
    mapping.name = utf8Name;
    mapping.view = static_cast<std::uint8_t*>(opened.view);
    mapping.platform = opened;
    mapping.madeHere = madeHere;
    return true;
}

}  // namespace

NamedMapping::NamedMapping(NamedMapping&& other) noexcept
    : name(std::move(other.name)), view(std::exchange(other.view, nullptr)),
      platform(std::exchange(other.platform, PlatformMapping{})), madeHere(std::exchange(other.madeHere, false))
{
    // A moved-from string may keep its text, so it is emptied explicitly.
    other.name.clear();
}

NamedMapping& NamedMapping::operator=(NamedMapping&& other) noexcept
{
    if (this != &other) {
        closeMapping(*this);
        name = std::move(other.name);
        other.name.clear();
        view = std::exchange(other.view, nullptr);
        platform = std::exchange(other.platform, PlatformMapping{});
        madeHere = std::exchange(other.madeHere, false);
    }
    return *this;
}

NamedMapping::~NamedMapping()
{
    closeMapping(*this);
}

bool openMapping(NamedMapping& mapping, const std::string& utf8Name, std::size_t size)
{
    closeMapping(mapping);
    return hold(mapping, utf8Name, openNamedMapping(utf8Name, size), false);
}

bool createMapping(NamedMapping& mapping, const std::string& utf8Name, std::size_t size)
{
    // Closing first also removes a name this record made, so the same name can be made again.
    closeMapping(mapping);
    return hold(mapping, utf8Name, createNamedMapping(utf8Name, size), true);
}

void closeMapping(NamedMapping& mapping)
{
    if (mapping.platform.view != nullptr || mapping.platform.handle != -1)
        closeNamedMapping(mapping.platform);
    // Needs the name, so it runs before the clear below; resetting madeHere keeps a second close
    // from removing a name someone else has since made.
    if (mapping.madeHere)
        removeNamedMapping(mapping.name);
    mapping.name.clear();
    mapping.view = nullptr;
    mapping.platform = PlatformMapping{};
    mapping.madeHere = false;
}

}  // namespace tarvo

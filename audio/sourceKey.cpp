/*
 * Keys are equal when type and name match; the order compares the enum's integer values first,
 * then names.
 */
#include "audio/sourceKey.h"

bool sourceKey::operator==(const sourceKey &other) const {
    return type == other.type && name == other.name;
}

bool sourceKey::operator<(const sourceKey &other) const {
    if (type != other.type)
        return static_cast<int32_t>(type) < static_cast<int32_t>(other.type);
    return name.compare(other.name) < 0;
}

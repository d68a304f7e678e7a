// The hardware registry, as far as the machine identifier needs it: services
// matched by class name, and their properties copied out as values.
//
// Here the registry holds one service, the platform expert device (class
// "IOPlatformExpertDevice"), with two text properties taken from the machine's
// own identity:
//   "IOPlatformUUID"          /sys/class/dmi/id/product_uuid when readable,
//                             else /etc/machine-id
//   "IOPlatformSerialNumber"  /sys/class/dmi/id/product_serial when readable
// Values are read anew on every copy, with surrounding white space trimmed; a
// source that is missing, unreadable or blank leaves the property out.
//
// Two settings replace the machine's values (read from the environment on
// every copy, so tests choose them):
//   PELLIX_IOKIT_PLATFORM_UUID           the UUID text
//   PELLIX_IOKIT_PLATFORM_SERIAL_NUMBER  the serial number text
// A setting that is present but empty leaves its property out.
#pragma once

#include <cstddef>

namespace iokit {

// A registry service; owned by the caller, released with ReleaseEntry.
struct RegistryEntry;

// A property value copied out of the registry; owned by the caller, released
// with ReleaseValue.
struct PropertyValue;

// The first service whose class is class_name, or null when there is none.
RegistryEntry* GetMatchingService(const char* class_name);
void ReleaseEntry(RegistryEntry* entry);

// A copy of the entry's property named name (UTF-8), or null when the entry
// has no such property.
PropertyValue* CopyProperty(const RegistryEntry* entry, const char* name);
void ReleaseValue(PropertyValue* value);

// True when the value is a text.
bool ValueIsString(const PropertyValue* value);

// Writes the text of a text value as UTF-8 with a terminating zero into
// buffer. False (buffer left unspecified) when the value is no text or the
// text and its terminator do not fit into size bytes.
bool ValueGetCString(const PropertyValue* value, char* buffer, size_t size);

}  // namespace iokit

// LibvirtApi: the one table of libvirt entry points the agent calls.
//
// The agent never links libvirt. On first use it loads "libvirt.so.0" and
// "libvirt-qemu.so.0" with dlopen and fills this table with their symbols,
// each typed from libvirt's own headers (decltype(&virXxx)), so a call
// through the table is checked by the compiler exactly like a direct call.
//
//   Result<const LibvirtApi*> api = LoadLibvirtApi();
//   if (!api) return Fail(api.error());        // library or symbol missing
//   virConnectPtr conn = (*api)->virConnectOpen("qemu:///system");
//
// Contract:
//   - Loading happens once per process; later calls return the same table
//     (or the same failure). Every entry of a loaded table is non-null.
//   - A missing library or symbol fails the load with an error that is
//     LibvirtLibraryUnavailable() and names the library or symbol.
//   - Loading silences libvirt's default error printer (which would write
//     to standard error); failures are read with CaptureLibvirtError()
//     (libvirt/error.h) instead.
//   - Code that calls libvirt takes a `const LibvirtApi&`, so tests can pass
//     a table of fake functions that produce any error code.
#pragma once

#include <libvirt/libvirt-qemu.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <string_view>

#include "base/error.h"

namespace zarn::hypervisor {

// Every function of libvirt.so.0 in the table, one X(name) each.
#define ZARN_LIBVIRT_CORE_FUNCTIONS(X)  \
  /* library and errors */              \
  X(virInitialize)                      \
  X(virGetVersion)                      \
  X(virGetLastError)                    \
  X(virResetLastError)                  \
  X(virSetErrorFunc)                    \
  /* connections */                     \
  X(virConnectOpen)                     \
  X(virConnectClose)                    \
  X(virConnectGetLibVersion)            \
  X(virConnectGetVersion)               \
  X(virConnectIsAlive)                  \
  X(virConnectSetKeepAlive)             \
  X(virConnectRegisterCloseCallback)    \
  X(virConnectUnregisterCloseCallback)  \
  X(virConnectDomainEventRegisterAny)   \
  X(virConnectDomainEventDeregisterAny) \
  X(virConnectGetCapabilities)          \
  X(virConnectGetDomainCapabilities)    \
  X(virConnectListAllDomains)           \
  X(virConnectListAllNWFilters)         \
  X(virConnectListAllStoragePools)      \
  X(virConnectListAllNetworks)          \
  /* domains */                         \
  X(virDomainFree)                      \
  X(virDomainLookupByUUIDString)        \
  X(virDomainLookupByName)              \
  X(virDomainGetUUIDString)             \
  X(virDomainGetName)                   \
  X(virDomainGetXMLDesc)                \
  X(virDomainDefineXML)                 \
  X(virDomainUndefineFlags)             \
  X(virDomainCreate)                    \
  X(virDomainDestroyFlags)              \
  X(virDomainShutdownFlags)             \
  X(virDomainReboot)                    \
  X(virDomainReset)                     \
  X(virDomainSuspend)                   \
  X(virDomainResume)                    \
  X(virDomainGetState)                  \
  X(virDomainGetInfo)                   \
  X(virDomainIsActive)                  \
  X(virDomainIsPersistent)              \
  X(virDomainGetAutostart)              \
  X(virDomainSetAutostart)              \
  X(virDomainHasManagedSaveImage)       \
  X(virDomainManagedSaveGetXMLDesc)     \
  X(virDomainUpdateDeviceFlags)         \
  X(virDomainBlockStats)                \
  X(virDomainInterfaceStats)            \
  X(virDomainMemoryStats)               \
  X(virDomainGetJobStats)               \
  X(virDomainAbortJob)                  \
  X(virDomainGetBlockJobInfo)           \
  X(virDomainBackupBegin)               \
  X(virDomainBackupGetXMLDesc)          \
  X(virDomainFSFreeze)                  \
  X(virDomainFSThaw)                    \
  X(virDomainAgentSetResponseTimeout)   \
  X(virDomainSnapshotNum)               \
  X(virDomainListAllSnapshots)          \
  X(virDomainSnapshotGetXMLDesc)        \
  X(virDomainSnapshotFree)              \
  X(virDomainListAllCheckpoints)        \
  X(virDomainCheckpointGetXMLDesc)      \
  X(virDomainCheckpointFree)            \
  /* networks */                        \
  X(virNetworkLookupByName)             \
  X(virNetworkIsActive)                 \
  X(virNetworkGetName)                  \
  X(virNetworkFree)                     \
  /* network filters */                 \
  X(virNWFilterLookupByName)            \
  X(virNWFilterDefineXML)               \
  X(virNWFilterGetXMLDesc)              \
  X(virNWFilterGetName)                 \
  X(virNWFilterUndefine)                \
  X(virNWFilterFree)                    \
  /* storage pools */                   \
  X(virStoragePoolLookupByName)         \
  X(virStoragePoolDefineXML)            \
  X(virStoragePoolCreate)               \
  X(virStoragePoolRefresh)              \
  X(virStoragePoolGetInfo)              \
  X(virStoragePoolGetXMLDesc)           \
  X(virStoragePoolGetName)              \
  X(virStoragePoolGetAutostart)         \
  X(virStoragePoolSetAutostart)         \
  X(virStoragePoolIsActive)             \
  X(virStoragePoolIsPersistent)         \
  X(virStoragePoolListAllVolumes)       \
  X(virStoragePoolListVolumes)          \
  X(virStoragePoolFree)                 \
  /* storage volumes */                 \
  X(virStorageVolLookupByName)          \
  X(virStorageVolCreateXML)             \
  X(virStorageVolCreateXMLFrom)         \
  X(virStorageVolDelete)                \
  X(virStorageVolResize)                \
  X(virStorageVolGetInfo)               \
  X(virStorageVolGetPath)               \
  X(virStorageVolGetName)               \
  X(virStorageVolGetXMLDesc)            \
  X(virStorageVolUpload)                \
  X(virStorageVolDownload)              \
  X(virStorageVolFree)                  \
  /* streams */                         \
  X(virStreamNew)                       \
  X(virStreamSend)                      \
  X(virStreamRecv)                      \
  X(virStreamFinish)                    \
  X(virStreamAbort)                     \
  X(virStreamFree)                      \
  X(virStreamEventAddCallback)          \
  X(virStreamEventUpdateCallback)       \
  X(virStreamEventRemoveCallback)       \
  /* event loop */                      \
  X(virEventRegisterDefaultImpl)        \
  X(virEventRunDefaultImpl)             \
  X(virEventAddTimeout)                 \
  X(virEventRemoveTimeout)

// Every function of libvirt-qemu.so.0 in the table.
#define ZARN_LIBVIRT_QEMU_FUNCTIONS(X) X(virDomainQemuAgentCommand)

#define ZARN_LIBVIRT_DECLARE_ENTRY(name) decltype(&::name) name = nullptr;

// Members are named after the libvirt functions they point to.
struct LibvirtApi {
  ZARN_LIBVIRT_CORE_FUNCTIONS(ZARN_LIBVIRT_DECLARE_ENTRY)
  ZARN_LIBVIRT_QEMU_FUNCTIONS(ZARN_LIBVIRT_DECLARE_ENTRY)
};

#undef ZARN_LIBVIRT_DECLARE_ENTRY

inline constexpr std::string_view kLibvirtLibrary = "libvirt.so.0";
inline constexpr std::string_view kLibvirtQemuLibrary = "libvirt-qemu.so.0";

// The root of every load failure: "libvirt library is unavailable".
const Error& LibvirtLibraryUnavailable();

// The process-wide table, loaded on the first call from kLibvirtLibrary and
// kLibvirtQemuLibrary. Thread-safe.
Result<const LibvirtApi*> LoadLibvirtApi();

// Loads a fresh table from the named libraries (for tests of the failure
// paths). The libraries stay loaded for the life of the process. Does not
// touch libvirt's error printer.
Result<LibvirtApi> LoadLibvirtApiFrom(std::string_view core_library, std::string_view qemu_library);

}  // namespace zarn::hypervisor

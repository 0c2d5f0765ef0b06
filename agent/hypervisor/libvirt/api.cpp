/*
 * Opens the two libvirt libraries at run time and copies the address of each listed function into
 * a table. Loading goes in a fixed order, core library, QEMU library, then the symbols, and stops
 * at the first failure. The process-wide entry point runs this once, initializes libvirt and
 * replaces its error printer before any caller receives the table.
 */
#include "agent/hypervisor/libvirt/api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

namespace zarn::hypervisor {
namespace {

// libvirt calls this instead of printing each error to standard error.
void DiscardLibvirtError(void* /*user_data*/, virErrorPtr /*error*/) noexcept {}

// The text of the last dlopen/dlsym failure, or a fallback.
std::string LastLoaderError(std::string_view fallback) {
  // dlerror() also clears the pending error and its text belongs to the loader, so it is read once
  // and copied.
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

Result<void*> OpenLibrary(std::string_view name) {
  // Drops any older loader error, so that the detail reported below belongs to this dlopen.
  dlerror();
  void* library = dlopen(std::string(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return Fail(WithDetail(LibvirtLibraryUnavailable(), LastLoaderError(fmt::format("cannot open {}", name))));
  }
  return library;
}

// Points `entry` at symbol `name` of `library`.
template <class Function>
Result<void> Resolve(void* library, std::string_view library_name, const char* name, Function& entry) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    return Fail(WithDetail(LibvirtLibraryUnavailable(), fmt::format("symbol {} not found in {}", name, library_name)));
  }
  entry = reinterpret_cast<Function>(symbol);
  return {};
}

}  // namespace

const Error& LibvirtLibraryUnavailable() {
  static const Error error = NewError("libvirt library is unavailable");
  return error;
}

Result<LibvirtApi> LoadLibvirtApiFrom(std::string_view core_library, std::string_view qemu_library) {
  Result<void*> core = OpenLibrary(core_library);
  if (!core) return Fail(core.error());
  Result<void*> qemu = OpenLibrary(qemu_library);
  if (!qemu) return Fail(qemu.error());

  LibvirtApi api;
// One name serves twice: as the symbol string for dlsym and as the member to fill. The return
// leaves LoadLibvirtApiFrom itself, so a partly filled table never gets out.
#define ZARN_RESOLVE(library, library_name, name)                                           \
  if (Result<void> resolved = Resolve(library, library_name, #name, api.name); !resolved) { \
    return Fail(resolved.error());                                                          \
  }
#define ZARN_RESOLVE_CORE(name) ZARN_RESOLVE(*core, core_library, name)
#define ZARN_RESOLVE_QEMU(name) ZARN_RESOLVE(*qemu, qemu_library, name)
  ZARN_LIBVIRT_CORE_FUNCTIONS(ZARN_RESOLVE_CORE)
  ZARN_LIBVIRT_QEMU_FUNCTIONS(ZARN_RESOLVE_QEMU)
#undef ZARN_RESOLVE_QEMU
#undef ZARN_RESOLVE_CORE
#undef ZARN_RESOLVE
  return api;
}

Result<const LibvirtApi*> LoadLibvirtApi() {
  static std::once_flag once;
  static Result<LibvirtApi>* loaded = nullptr;  // never destroyed: used until exit
  std::call_once(once, [] {
    // A failed load is stored like a successful one, so later calls return the same error without
    // trying again.
    loaded = new Result<LibvirtApi>(LoadLibvirtApiFrom(kLibvirtLibrary, kLibvirtQemuLibrary));
    if (!loaded->has_value()) return;
    const LibvirtApi& api = **loaded;
    // `api` refers into *loaded; the assignment on failure ends that table's life, so `api` must
    // not be used after it.
    if (api.virInitialize() != 0) {
      *loaded = Fail(WithDetail(LibvirtLibraryUnavailable(), "virInitialize failed"));
      return;
    }
    api.virSetErrorFunc(nullptr, &DiscardLibvirtError);
  });
  if (!loaded->has_value()) return Fail(loaded->error());
  return &**loaded;
}

}  // namespace zarn::hypervisor

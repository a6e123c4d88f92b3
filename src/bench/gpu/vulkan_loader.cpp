// The Vulkan loader and its table of entry points, looked up by name in one list.
#include <algorithm>
#include <cstring>

#include "base/text.hpp"
#include "bench/gpu/vulkan.hpp"

namespace pelmora::bench {

namespace {

constexpr uint32_t kMaxExtensions = 512;

#define PELMORA_VULKAN_SYMBOL(field, symbol) #symbol,
const std::vector<const char*> kSymbols = {PELMORA_VULKAN_ENTRY_POINTS(PELMORA_VULKAN_SYMBOL)};
#undef PELMORA_VULKAN_SYMBOL

// The table's fields in the order of kSymbols.
template <class F>
void eachField(Vulkan& vk, F&& f) {
#define PELMORA_VULKAN_SLOT(field, symbol) f(vk.field);
  PELMORA_VULKAN_ENTRY_POINTS(PELMORA_VULKAN_SLOT)
#undef PELMORA_VULKAN_SLOT
}

}  // namespace

Error vulkanError(std::string_view label, int32_t status) {
  return Error(format("%.*s (Vulkan status %d)", static_cast<int>(label.size()), label.data(), status));
}

// ---- loader ----

Result<DynLib> vulkanLibrary(const std::string& name) {
  auto lib = DynLib::open(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(wrap("Vulkan runtime unavailable", lib.error()));
  return lib;
}

// ---- the table ----

const std::vector<const char*>& Vulkan::symbols() { return kSymbols; }

Status Vulkan::load(const std::function<void*(const char*)>& lookup) {
  std::size_t i = 0;
  const char* missing = nullptr;
  eachField(*this, [&](auto& field) {
    const char* name = kSymbols[i++];
    if (missing != nullptr) return;
    void* p = lookup(name);
    if (p == nullptr) {
      missing = name;
      return;
    }
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(p);
  });
  if (missing != nullptr) return fail(std::string("missing Vulkan entry point ") + missing);
  return {};
}

bool Vulkan::deviceHasExtension(VkPhysicalDevice device, std::string_view name) const {
  if (name.size() >= VK_MAX_EXTENSION_NAME_SIZE) return false;
  uint32_t count = 0;
  if (enumerateDeviceExts(device, nullptr, &count, nullptr) != VK_SUCCESS || count == 0) return false;
  count = std::min(count, kMaxExtensions);
  std::vector<VkExtensionProperties> props(count);
  if (enumerateDeviceExts(device, nullptr, &count, props.data()) != VK_SUCCESS) return false;
  count = std::min<uint32_t>(count, static_cast<uint32_t>(props.size()));
  for (uint32_t i = 0; i < count; ++i) {
    const char* ext = props[i].extensionName;
    if (std::memcmp(ext, name.data(), name.size()) == 0 && ext[name.size()] == '\0') return true;
  }
  return false;
}

std::optional<uint32_t> Vulkan::memoryType(VkPhysicalDevice device, uint32_t typeBits, VkMemoryPropertyFlags required,
                                           VkMemoryPropertyFlags preferred) const {
  VkPhysicalDeviceMemoryProperties props{};
  memoryProperties(device, &props);
  const uint32_t types = std::min<uint32_t>(props.memoryTypeCount, 32);
  for (VkMemoryPropertyFlags want : {required | preferred, required}) {
    for (uint32_t i = 0; i < types; ++i)
      if ((typeBits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & want) == want) return i;
  }
  return std::nullopt;
}

}  // namespace pelmora::bench

// A real Vulkan instance for the tests: Mesa's lavapipe (a Vulkan implementation that
// runs on the processor), with the Khronos validation layer and synchronisation
// validation when they are installed. Every validation message of warning or error
// severity is collected, so that a test can insist on a clean run.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/gpu/vulkan.hpp"

namespace pelmora::bench::vktest {

// The constructor goes step by step and returns at the first failure with the reason in why_,
// leaving device_ null so that ready() is false. The destructor copes with such a half-built
// object by testing the handles. The messenger holds a pointer to this object, so it must stay
// where it is; the mutex member already rules out copying and moving.
class Lavapipe {
 public:
  // Opens the loader and an instance; ready() tells whether lavapipe was found, why()
  // why not.
  Lavapipe() {
    auto lib = vulkanLibrary();
    if (!lib) {
      why_ = lib.error().text();
      return;
    }
    lib_ = std::move(*lib);
    if (auto st = vk_.load([&](const char* n) { return lib_.symbol(n); }); !st) {
      why_ = st.error().text();
      return;
    }
    // Asked before the instance is created, because requesting a layer that is not installed makes
    // vkCreateInstance fail.
    validation_ = hasValidationLayer();
    // The validation layer (1.3.239) leaks a few objects of its own. Kept mapped after
    // the loader lets it go, those leaks keep the layer's name, so that a sanitizer
    // build can tell them from ours (see __lsan_default_suppressions).
    if (validation_) ::dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "pelmora";
    app.apiVersion = kVulkanAPIVersion;  // what the program asks for

    VkDebugUtilsMessengerCreateInfoEXT messenger{};
    messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messenger.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = &Lavapipe::collect;
    // Handed back to collect() as its last argument, which is how the static callback finds the
    // message list.
    messenger.pUserData = this;
    VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT features{};
    features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = enables;
    // Chained behind the features, the messenger settings also cover vkCreateInstance and
    // vkDestroyInstance themselves, during which no messenger object exists. The object created
    // further down covers the time between.
    features.pNext = &messenger;

    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME};
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    if (validation_) {
      info.pNext = &features;
      info.enabledLayerCount = 1;
      info.ppEnabledLayerNames = layers;
      info.enabledExtensionCount = 2;
      info.ppEnabledExtensionNames = extensions;
    }
    if (VkResult r = vk_.createInstance(&info, nullptr, &instance_); r != VK_SUCCESS) {
      why_ = "vkCreateInstance: " + std::to_string(r);
      // The output handle cannot be relied on after a failed call, and the destructor decides by
      // it whether there is an instance to destroy.
      instance_ = VK_NULL_HANDLE;
      return;
    }
    if (validation_) {
      // These two belong to an extension, so they are fetched through the instance and not as
      // symbols of the loader library.
      auto getProc = lib_.sym<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
      createMessenger_ =
          reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(getProc(instance_, "vkCreateDebugUtilsMessengerEXT"));
      destroyMessenger_ =
          reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(getProc(instance_, "vkDestroyDebugUtilsMessengerEXT"));
      if (createMessenger_ == nullptr || destroyMessenger_ == nullptr ||
          createMessenger_(instance_, &messenger, nullptr, &messenger_) != VK_SUCCESS) {
        // The instance exists by now, but device_ is still null: ready() reports false, and the
        // destructor destroys the instance.
        why_ = "cannot create the validation messenger";
        return;
      }
    }
    uint32_t n = 0;
    vk_.enumerateDevices(instance_, &n, nullptr);
    std::vector<VkPhysicalDevice> devs(n);
    if (n > 0) vk_.enumerateDevices(instance_, &n, devs.data());
    for (uint32_t i = 0; i < n; ++i) {
      VkPhysicalDeviceProperties p{};
      vk_.deviceProperties(devs[i], &p);
      // Names are kept for devices that are not chosen too, so that a test can see what else the
      // machine has.
      names_.push_back(p.deviceName);
      // Lavapipe shows itself as a CPU device with "llvmpipe" in its name. Both have to hold, and
      // the first match is kept.
      if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && std::strstr(p.deviceName, "llvmpipe") != nullptr &&
          device_ == VK_NULL_HANDLE) {
        device_ = devs[i];
        props_ = p;
      }
    }
    if (device_ == VK_NULL_HANDLE) why_ = "no lavapipe device (install mesa-vulkan-drivers)";
  }

  ~Lavapipe() {
    // The messenger is a child of the instance and has to go first. A non-null messenger_ implies
    // that destroyMessenger_ was found, since the constructor checks that before creating it.
    if (messenger_ != VK_NULL_HANDLE) destroyMessenger_(instance_, messenger_, nullptr);
    if (instance_ != VK_NULL_HANDLE) vk_.destroyInstance(instance_, nullptr);
  }

  bool ready() const { return device_ != VK_NULL_HANDLE; }
  const std::string& why() const { return why_; }
  bool validating() const { return validation_; }
  const Vulkan& table() const { return vk_; }
  VkPhysicalDevice device() const { return device_; }
  const VkPhysicalDeviceProperties& properties() const { return props_; }
  const std::vector<std::string>& deviceNames() const { return names_; }

  // Validation messages so far, each as "<severity>: <text>".
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  bool hasValidationLayer() {
    auto enumerate = lib_.sym<PFN_vkEnumerateInstanceLayerProperties>("vkEnumerateInstanceLayerProperties");
    if (enumerate == nullptr) return false;
    uint32_t n = 0;
    if (enumerate(&n, nullptr) != VK_SUCCESS) return false;
    std::vector<VkLayerProperties> layers(n);
    // Vulkan errors are negative, so this lets the positive VK_INCOMPLETE through, and the layers
    // that were read are still searched.
    if (n > 0 && enumerate(&n, layers.data()) < 0) return false;
    for (uint32_t i = 0; i < n && i < layers.size(); ++i)
      if (std::strcmp(layers[i].layerName, "VK_LAYER_KHRONOS_validation") == 0) return true;
    return false;
  }

  // The validation layer calls this during the Vulkan call that caused the message. Returning
  // VK_FALSE lets that call go on.
  static VKAPI_ATTR VkBool32 VKAPI_CALL collect(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data, void* self) {
    auto* me = static_cast<Lavapipe*>(self);
    std::lock_guard lock(me->mu_);
    me->messages_.push_back(
        std::string(severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? "error: " : "warning: ") +
        (data != nullptr && data->pMessage != nullptr ? data->pMessage : ""));
    return VK_FALSE;
  }

  // The functions in vk_ come from this library, so it has to stay open while the destructor
  // destroys the instance. Members are destroyed after the destructor's body, which gives that
  // order.
  DynLib lib_;
  Vulkan vk_;
  bool validation_ = false;
  VkInstance instance_ = VK_NULL_HANDLE;
  PFN_vkCreateDebugUtilsMessengerEXT createMessenger_ = nullptr;
  PFN_vkDestroyDebugUtilsMessengerEXT destroyMessenger_ = nullptr;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  VkPhysicalDevice device_ = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties props_{};
  std::vector<std::string> names_;
  std::string why_;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace pelmora::bench::vktest

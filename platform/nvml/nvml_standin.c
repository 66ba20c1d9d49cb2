/* A stand-in for the NVIDIA management library on machines without an NVIDIA driver: the entry
 * points the miner's hardware monitor resolves, with simulated readings in the library's units
 * (degrees Celsius, milliwatts, percent). It sees the same cards as the CUDA stand-in
 * (TAVO_CPU_DEVICES, default 1; card k on PCI bus 0a + k) and, like the real library, numbers
 * them its own way and ignores CUDA_VISIBLE_DEVICES: index i is card n - 1 - i, so only a lookup
 * by PCI bus id finds the card a CUDA ordinal names. Built as libnvidia-ml.so.1 in several
 * variants that tests put on the library search path:
 *   default                  every call succeeds;
 *   NVML_NO_FAN              no fan entry point at all (as on passively cooled cards);
 *   NVML_BAD_HANDLE_CARD=k   the handle lookups fail for card k;
 *   NVML_INIT_FAILS          initialisation fails;
 *   NVML_NO_TEMPERATURE_V    a library from before nvmlDeviceGetTemperatureV;
 *   NVML_OLD_TEMPERATURE_GONE  nvmlDeviceGetTemperature answers NVML_ERROR_DEPRECATED, as a
 *                            library that removed it does.
 * Readings for card k: temperature 61 + k, power 150600 + 50100 * k mW, fan 45 + 5 * k %.
 * The calls are thread-safe: they keep no state beyond the initialised flag and the card count. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/nvml/nvml_api.h"

#define EXPORT __attribute__((visibility("default")))

static atomic_int initialised;
static atomic_int cards;

/* A device handle is the card plus one, so that a zero handle is never valid. */
static int card_of(nvmlDevice_t device) {
  const long card = (long)(unsigned long)device - 1;
  return card >= 0 && card < atomic_load(&cards) ? (int)card : -1;
}

static int usable(int card) {
#ifdef NVML_BAD_HANDLE_CARD
  if (card == NVML_BAD_HANDLE_CARD) return 0;
#endif
  return card >= 0 && card < atomic_load(&cards);
}

EXPORT nvmlReturn_t nvmlInit_v2(void) {
#ifdef NVML_INIT_FAILS
  return NVML_ERROR_UNKNOWN;
#else
  const char* env = getenv("TAVO_CPU_DEVICES");
  int n = 1;
  if (env != NULL && *env != '\0') {
    char* end = NULL;
    const long v = strtol(env, &end, 10);
    if (*end == '\0' && v >= 0 && v <= 64) n = (int)v;
  }
  atomic_store(&cards, n);
  atomic_store(&initialised, 1);
  return NVML_SUCCESS;
#endif
}

EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  if (!atomic_load(&initialised)) return NVML_ERROR_UNINITIALIZED;
  const int n = atomic_load(&cards);
  if (device == 0 || index >= (unsigned)n) return NVML_ERROR_INVALID_ARGUMENT;
  const int card = n - 1 - (int)index;
  if (!usable(card)) return NVML_ERROR_UNKNOWN;
  *device = (nvmlDevice_t)(unsigned long)(card + 1);
  return NVML_SUCCESS;
}

/* Accepts the forms the library documents: domain:bus:device.function, domain:bus:device and
 * bus:device.function, all hexadecimal. */
EXPORT nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char* pci_bus_id, nvmlDevice_t* device) {
  if (!atomic_load(&initialised)) return NVML_ERROR_UNINITIALIZED;
  if (pci_bus_id == 0 || device == 0) return NVML_ERROR_INVALID_ARGUMENT;
  unsigned domain = 0, bus = 0, slot = 0, function = 0;
  char extra = 0;
  if (sscanf(pci_bus_id, "%x:%x:%x.%x%c", &domain, &bus, &slot, &function, &extra) != 4 &&
      sscanf(pci_bus_id, "%x:%x:%x%c", &domain, &bus, &slot, &extra) != 3 &&
      sscanf(pci_bus_id, "%x:%x.%x%c", &bus, &slot, &function, &extra) != 3) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  const int card = (int)bus - 0x0a;
  if (domain != 0 || slot != 0 || function != 0 || card < 0 || card >= atomic_load(&cards)) {
    return NVML_ERROR_NOT_FOUND;
  }
  if (!usable(card)) return NVML_ERROR_UNKNOWN;
  *device = (nvmlDevice_t)(unsigned long)(card + 1);
  return NVML_SUCCESS;
}

#ifndef NVML_NO_TEMPERATURE_V
EXPORT nvmlReturn_t nvmlDeviceGetTemperatureV(nvmlDevice_t device, nvmlTemperature_v1_t* temperature) {
  if (!atomic_load(&initialised)) return NVML_ERROR_UNINITIALIZED;
  if (card_of(device) < 0 || temperature == 0 || temperature->sensorType != NVML_TEMPERATURE_GPU) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  if (temperature->version != NVML_TEMPERATURE_V1) return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
  temperature->temperature = 61 + card_of(device);
  return NVML_SUCCESS;
}
#endif

EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor, unsigned int* celsius) {
  if (!atomic_load(&initialised)) return NVML_ERROR_UNINITIALIZED;
#ifdef NVML_OLD_TEMPERATURE_GONE
  (void)device, (void)sensor, (void)celsius;
  return NVML_ERROR_DEPRECATED;
#else
  if (card_of(device) < 0 || sensor != NVML_TEMPERATURE_GPU || celsius == 0) return NVML_ERROR_INVALID_ARGUMENT;
  *celsius = 61u + (unsigned)card_of(device);
  return NVML_SUCCESS;
#endif
}

EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* milliwatts) {
  if (!atomic_load(&initialised)) return NVML_ERROR_UNINITIALIZED;
  if (card_of(device) < 0 || milliwatts == 0) return NVML_ERROR_INVALID_ARGUMENT;
  *milliwatts = 150600u + 50100u * (unsigned)card_of(device);
  return NVML_SUCCESS;
}

#ifndef NVML_NO_FAN
EXPORT nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int* percent) {
  if (!atomic_load(&initialised)) return NVML_ERROR_UNINITIALIZED;
  if (card_of(device) < 0 || percent == 0) return NVML_ERROR_INVALID_ARGUMENT;
  *percent = 45u + 5u * (unsigned)card_of(device);
  return NVML_SUCCESS;
}
#endif

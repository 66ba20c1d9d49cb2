/* The NVIDIA management library's entry points that the miner resolves at run time, with the
 * types its API reference documents: the nvmlReturn_t result, the opaque nvmlDevice_t handle and
 * the versioned temperature request. Written from that reference, in C so that the library's
 * stand-in (platform/nvml/nvml_standin.c) defines each entry point against the very declaration
 * the program calls it through: a call through a pointer of any other type is undefined, and
 * clang's -fsanitize=function stops it. Declarations only; nothing here is thread-bound. */
#ifndef TAVO_PLATFORM_NVML_NVML_API_H
#define TAVO_PLATFORM_NVML_NVML_API_H

#ifdef __cplusplus
extern "C" {
#endif

/* The results the miner or the stand-in name; every other value is a failure too. */
typedef enum nvmlReturn_enum {
  NVML_SUCCESS = 0,
  NVML_ERROR_UNINITIALIZED = 1,
  NVML_ERROR_INVALID_ARGUMENT = 2,
  NVML_ERROR_NOT_SUPPORTED = 3,
  NVML_ERROR_NOT_FOUND = 6,
  NVML_ERROR_ARGUMENT_VERSION_MISMATCH = 25,
  NVML_ERROR_DEPRECATED = 26,
  NVML_ERROR_UNKNOWN = 999
} nvmlReturn_t;

typedef struct nvmlDevice_st* nvmlDevice_t;

typedef enum nvmlTemperatureSensors_enum { NVML_TEMPERATURE_GPU = 0 } nvmlTemperatureSensors_t;

/* The argument of nvmlDeviceGetTemperatureV; version is NVML_TEMPERATURE_V1. */
typedef struct nvmlTemperature_v1_st {
  unsigned int version;
  nvmlTemperatureSensors_t sensorType;
  int temperature;
} nvmlTemperature_v1_t;
#define NVML_TEMPERATURE_V1 ((unsigned int)(sizeof(nvmlTemperature_v1_t) | (1u << 24)))

nvmlReturn_t nvmlInit_v2(void);
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device);
nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char* pciBusId, nvmlDevice_t* device);
/* Since CUDA 13.0; the older call below is deprecated in its favour. */
nvmlReturn_t nvmlDeviceGetTemperatureV(nvmlDevice_t device, nvmlTemperature_v1_t* temperature);
nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType,
                                      unsigned int* temp);
nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power);
nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int* speed);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_PLATFORM_NVML_NVML_API_H */

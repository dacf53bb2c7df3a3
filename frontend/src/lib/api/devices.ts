// Phones, cameras and drives: browsing them and importing from them.
import { call } from './call';
import type { DeviceInfo, DeviceObject, ImportResult, ScanResult } from './types';

export const getConnectedDevices = () => call<DeviceInfo[]>('get_connected_devices');

export const browseDeviceFolder = (deviceId: string, parentId?: string | null) =>
  call<DeviceObject[]>('browse_device_folder', { deviceId, parentId });

export const scanDeviceMedia = (deviceId: string) => call<DeviceObject[]>('scan_device_media', { deviceId });

export interface DeviceImportRequest {
  deviceId: string;
  deviceType: string;
  deviceSerial: string;
  objects: DeviceObject[];
  destinationFolder?: string | null;
}

export const importFromDevice = (request: DeviceImportRequest) =>
  call<ImportResult>('import_from_device', {
    deviceId: request.deviceId,
    deviceType: request.deviceType,
    deviceSerial: request.deviceSerial,
    objects: request.objects,
    destinationFolder: request.destinationFolder,
  });

export const getDeviceImportCount = (deviceType: string, deviceSerial: string) =>
  call<number>('get_device_import_count', { deviceType, deviceSerial });

export const clearDeviceImportHistory = (deviceType: string, deviceSerial: string) =>
  call<null>('clear_device_import_history', { deviceType, deviceSerial });

export const getDeviceThumbnail = (deviceId: string, objectId: string, size: number) =>
  call<string>('get_device_thumbnail', { deviceId, objectId, size });

export const getImportedSourcePaths = (deviceType: string, deviceSerial: string) =>
  call<string[]>('get_imported_source_paths', { deviceType, deviceSerial });

export const getLastImportTimestamp = (deviceType: string, deviceSerial: string) =>
  call<string | null>('get_last_import_timestamp', { deviceType, deviceSerial });

export const addImportedFilesToLibrary = (folderPath: string) =>
  call<ScanResult>('add_imported_files_to_library', { folderPath });

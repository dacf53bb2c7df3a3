// EXIF metadata and GPS positions.
import { call } from './call';

export const extractExifMetadata = (mediaId: number) => call<null>('extract_exif_metadata', { mediaId });

export const getGpsPendingCount = () => call<number>('get_gps_pending_count');

// A `MediaDetail` as the back end sends it, for the viewer's tests.
import type { MediaDetail } from '../../lib/api';

export function mediaDetail(id: number, overrides: Partial<MediaDetail> = {}): MediaDetail {
  return {
    id,
    file_path: `/pics/IMG_${id}.jpg`,
    file_name: `IMG_${id}.jpg`,
    file_size: 2048,
    media_type: 'photo',
    width: 400,
    height: 200,
    duration_seconds: null,
    date_taken: '2023-05-06 07-08-09',
    date_modified: null,
    date_imported: '2024-04-01 10:00:00',
    camera_make: null,
    camera_model: null,
    lens_model: null,
    focal_length: null,
    aperture: null,
    shutter_speed: null,
    iso: null,
    gps_latitude: null,
    gps_longitude: null,
    is_favorite: false,
    edits_json: null,
    file_exists: true,
    ...overrides,
  };
}

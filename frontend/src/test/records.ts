// Records as the back end sends them, for tests: every field filled with a plain value, the
// fields a test cares about given as overrides.
import type { Album, DuplicateGroup, DuplicateMember, MediaItem, Source, SyncStatus, Tag } from '../lib/api';

export function mediaItem(id: number, overrides: Partial<MediaItem> = {}): MediaItem {
  return {
    id,
    file_name: `IMG_${id}.jpg`,
    media_type: 'photo',
    date_taken: '2024-03-01 10:00:00',
    date_modified: null,
    date_imported: '2024-04-01 10:00:00',
    is_favorite: false,
    relative_path: null,
    sync_status: null,
    ...overrides,
  };
}

export function source(id: number, path: string, overrides: Partial<Source> = {}): Source {
  return {
    id,
    path,
    source_type: 'local',
    display_name: null,
    is_active: true,
    last_scanned_at: null,
    created_at: '',
    scan_subfolders: true,
    watch_enabled: false,
    item_count: 0,
    ...overrides,
  };
}

export function album(id: number, name: string, overrides: Partial<Album> = {}): Album {
  return {
    id,
    name,
    description: null,
    cover_media_id: null,
    is_smart: false,
    item_count: 0,
    created_at: '',
    updated_at: '',
    ...overrides,
  };
}

export function tag(id: number, name: string, overrides: Partial<Tag> = {}): Tag {
  return { id, name, color: null, item_count: 0, created_at: '', ...overrides };
}

export function duplicateMember(mediaId: number, overrides: Partial<DuplicateMember> = {}): DuplicateMember {
  return {
    group_id: 0,
    media_id: mediaId,
    is_keeper: false,
    file_path: `/p/img${mediaId}.jpg`,
    file_name: `img${mediaId}.jpg`,
    file_size: 1000,
    date_taken: null,
    is_favorite: false,
    has_exif: false,
    ...overrides,
  };
}

export function duplicateGroup(id: number, members: DuplicateMember[], overrides: Partial<DuplicateGroup> = {}): DuplicateGroup {
  return {
    id,
    match_type: 'exact',
    similarity_score: 1,
    is_resolved: false,
    created_at: '2024-05-01 12:00:00',
    members: members.map((m) => ({ ...m, group_id: id })),
    ...overrides,
  };
}

export function syncStatus(overrides: Partial<SyncStatus> = {}): SyncStatus {
  return { running: false, connected: false, last_error: null, last_change_id: 0, sync_enabled: false, ...overrides };
}

// Albums and their items.
import { call } from './call';
import type { Album, MediaItem } from './types';

export const createAlbum = (name: string, description?: string | null) =>
  call<number>('create_album', { name, description });

export const deleteAlbum = (albumId: number) => call<null>('delete_album', { albumId });

export const getAlbums = () => call<Album[]>('get_albums');

export const addToAlbum = (albumId: number, mediaIds: number[]) => call<number>('add_to_album', { albumId, mediaIds });

export const getAlbumMedia = (albumId: number, offset: number, limit: number) =>
  call<MediaItem[]>('get_album_media', { albumId, offset, limit });

export const getAlbumMediaCount = (albumId: number) => call<number>('get_album_media_count', { albumId });

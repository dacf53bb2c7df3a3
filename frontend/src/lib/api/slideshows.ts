// Slideshow profiles and the files they play.
import { call } from './call';
import type { NewSlideshowProfile, SlideshowFile, SlideshowProfile, UpdateSlideshowProfile } from './types';

export const createSlideshow = (profile: NewSlideshowProfile) => call<number>('create_slideshow', { profile });

export const getSlideshow = (id: number) => call<SlideshowProfile>('get_slideshow', { id });

export const getSlideshows = () => call<SlideshowProfile[]>('get_slideshows');

export const updateSlideshow = (id: number, updates: UpdateSlideshowProfile) =>
  call<null>('update_slideshow', { id, updates });

export const deleteSlideshow = (id: number) => call<null>('delete_slideshow', { id });

export const scanSlideshowFolders = (folders: string[], includeVideos: boolean) =>
  call<SlideshowFile[]>('scan_slideshow_folders', { folders, includeVideos });

/** The chosen folders; an empty list when the picker is closed without a choice. */
export const pickSlideshowFolders = () => call<string[]>('pick_slideshow_folders');

export const getAlbumSlideshowMedia = (albumId: number, includeVideos: boolean) =>
  call<SlideshowFile[]>('get_album_slideshow_media', { albumId, includeVideos });

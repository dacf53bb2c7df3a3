// The command client: the only way the user interface reaches the back end. Components import
// from here; nothing else talks to the framework. The wrappers live in one module per area.
export { CommandError, errorMessage } from '../commandError';
export * from './types';
export * from './sources';
export * from './library';
export * from './cloud';
export * from './thumbnails';
export * from './exif';
export * from './maintenance';
export * from './duplicates';
export * from './albums';
export * from './tags';
export * from './trash';
export * from './video';
export * from './export';
export * from './slideshows';
export * from './devices';
export * from './sync';
export * from './events';
export * from './platform';
export * from './update';

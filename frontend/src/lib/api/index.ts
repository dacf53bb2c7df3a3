// The command client: the only way the user interface reaches the back end. Components import
// from here; nothing else talks to the framework.
export * from './types';
export * from './commands';
export * from './events';
export * from './platform';

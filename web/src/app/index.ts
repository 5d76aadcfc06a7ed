// The root controller's decisions, free of React: which screen shows, what a
// key or an event does, and the entries of the item menu.
export * from './documentMetadata';
export * from './eventRouting';
export * from './gestures';
export * from './itemMenu';
export * from './keyboard';
export * from './screen';

// The front end's shared state. Each store is a hook for components
// (`useLibraryStore((s) => s.items)`) and an object whose `getState()` gives
// the actions to code outside them.
export * from './libraryStore';
export * from './selectionStore';
export * from './settingsStore';
export * from './uiStore';
export * from './virtualFolderStore';

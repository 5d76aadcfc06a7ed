// The root's view state and its actions, free of React: the root component
// creates one state and one action set per mount and wires them to the screens.
export * from './derived';
export * from './navigation';
export * from './rootActions';
export * from './libraryWork';
export * from './rootState';

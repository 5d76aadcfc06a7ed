// The rangement dialog and the scan dialog: pure views of what the root holds.
export { OrganizationDialog, type OrganizationDialogProps } from './OrganizationDialog';
export {
  organizationCloseHandler,
  organizationView,
  SHOWN_CONFLICT_LIMIT,
  SHOWN_MOVE_LIMIT,
  type OrganizationConfirmIcon,
  type OrganizationPreview,
  type OrganizationView,
} from './organizationModel';
export { ScanDialog, type ScanDialogProps } from './ScanDialog';
export {
  IDLE_BAR_WIDTH,
  scanCloseHandler,
  scanMode,
  scanPercent,
  scanView,
  type ScanMode,
  type ScanOutcome,
  type ScanTile,
  type ScanView,
} from './scanModel';
export { RestoreProgressDialog, type RestoreProgressDialogProps } from './RestoreProgressDialog';

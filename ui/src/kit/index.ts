export { Button, IconButton, type ButtonProps, type ButtonSize, type ButtonVariant } from "./Button";
export { Panel, SectionHeading, EmptyState, ShimmerBlock, SkeletonRows } from "./Panel";
export { Switch, RangeSlider, TextField, ChoiceChip } from "./controls";
export { useEscapeKey, isEditableTarget, isInteractiveTarget } from "./keys";

// Removed once the wizard window lands.

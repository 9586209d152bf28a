/*
 * Where the package keeps its process-wide interrupt state: the module that
 * owns it, the module attribute holding the capsule, and the capsule's name.
 * One place for the owner (interrupt_module.c) and every module that adopts
 * the state at import (wfm_sink_ext.c, ...), so that they cannot drift apart.
 */
#ifndef VANTREL_INTERRUPT_CAPSULE_H
#define VANTREL_INTERRUPT_CAPSULE_H

#define DP_INTERRUPT_MODULE_NAME "vantrel.interrupt.interrupt"
#define DP_INTERRUPT_CAPSULE_ATTR "_qz_pg_dp_interrupt_guard"
#define DP_INTERRUPT_CAPSULE_NAME "vantrel.dp_interrupt_guard._qz_procglobal"

#endif /* VANTREL_INTERRUPT_CAPSULE_H */

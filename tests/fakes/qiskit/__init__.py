"""Stand-in for the few parts of Qiskit that the ranking script uses.

Tests put tests/fakes on PYTHONPATH so the script's Qiskit path runs without a
real Qiskit install.  Only RY and CX gates exist, simulated exactly on a state
vector of plain Python complex numbers (see qiskit.quantum_info.Statevector).
Argument checks follow Qiskit's: a qubit index must name a qubit of the
circuit, and a CX needs two different qubits.
"""

import numbers

__all__ = ["CircuitError", "QuantumCircuit"]


class CircuitError(Exception):
    pass


class QuantumCircuit:
    """A circuit on num_qubits qubits, all starting in state 0.

    data holds the gates in order as (name, params, qubits) tuples.
    """

    def __init__(self, num_qubits):
        if isinstance(num_qubits, bool) or not isinstance(num_qubits, int) or num_qubits < 0:
            raise CircuitError(f"invalid number of qubits: {num_qubits!r}")
        self.num_qubits = num_qubits
        self.data = []

    def _qubit(self, qubit):
        if isinstance(qubit, bool) or not isinstance(qubit, int):
            raise CircuitError(f"invalid qubit index: {qubit!r}")
        if not 0 <= qubit < self.num_qubits:
            raise CircuitError(f"index {qubit} out of range for size {self.num_qubits}")
        return qubit

    def ry(self, theta, qubit):
        if isinstance(theta, bool) or not isinstance(theta, numbers.Real):
            raise CircuitError(f"invalid rotation angle: {theta!r}")
        self.data.append(("ry", (float(theta),), (self._qubit(qubit),)))
        return self

    def cx(self, control_qubit, target_qubit):
        control = self._qubit(control_qubit)
        target = self._qubit(target_qubit)
        if control == target:
            raise CircuitError(f"duplicate qubit arguments: {control}, {target}")
        self.data.append(("cx", (), (control, target)))
        return self

"""Stand-in for qiskit.quantum_info.Statevector (see the qiskit package)."""

import math

__all__ = ["Statevector"]


class Statevector:
    """Amplitudes of 2**num_qubits basis states.

    Index bit q holds qubit q, so qubit 0 is the least significant bit, as in
    Qiskit.
    """

    def __init__(self, data, num_qubits):
        self.data = list(data)
        self.num_qubits = num_qubits

    @classmethod
    def from_instruction(cls, circuit):
        amplitudes = [0j] * (1 << circuit.num_qubits)
        amplitudes[0] = 1 + 0j
        for name, params, qubits in circuit.data:
            if name == "ry":
                _apply_ry(amplitudes, params[0], qubits[0])
            elif name == "cx":
                _apply_cx(amplitudes, qubits[0], qubits[1])
            else:
                raise ValueError(f"unsupported gate: {name}")
        return cls(amplitudes, circuit.num_qubits)

    def probabilities_dict(self):
        """{bit string: probability}, highest-numbered qubit first; basis
        states of probability zero are left out."""
        result = {}
        for index, amplitude in enumerate(self.data):
            probability = abs(amplitude) ** 2
            if probability != 0:
                result[format(index, f"0{self.num_qubits}b")] = probability
        return result


def _apply_ry(amplitudes, theta, qubit):
    # RY(theta) = [[cos(theta/2), -sin(theta/2)], [sin(theta/2), cos(theta/2)]]
    c = math.cos(theta / 2)
    s = math.sin(theta / 2)
    mask = 1 << qubit
    for index in range(len(amplitudes)):
        if index & mask:
            continue
        zero = amplitudes[index]
        one = amplitudes[index | mask]
        amplitudes[index] = c * zero - s * one
        amplitudes[index | mask] = s * zero + c * one


def _apply_cx(amplitudes, control, target):
    control_mask = 1 << control
    target_mask = 1 << target
    for index in range(len(amplitudes)):
        if index & control_mask and not index & target_mask:
            flipped = index | target_mask
            amplitudes[index], amplitudes[flipped] = amplitudes[flipped], amplitudes[index]

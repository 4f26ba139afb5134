# Read by ctest after the discovered tests: the tests that open thousands of
# connections or descriptors run alone, so that their load neither takes the
# ports other tests have just freed nor slows their timing, and theirs is
# not slowed either.
foreach(t
    RelayLoad.ConcurrentConnectionsCarryEveryByteIntact
    RelayLoad.UdpClientsGetTheirOwnEchoesInSequence
    RelayLoad.SwitchingRulesUnderLoadLeaksNothing
    RelayHostile.StalledPeersStayBoundedWhileOthersMoveData
    RelayHostile.DescriptorExhaustionRecoversWithoutSpinning
    RelayHostile.TheDescriptorReserveKeepsTheAdminApiReachable
    AdminHostile.AThousandSlowClientsKeepNeitherTheApiNorTheRelayWaiting
    UDPFlood.TenThousandSourcePortsAreSweptAway)
  set_tests_properties(${t} PROPERTIES RUN_SERIAL TRUE)
endforeach()
